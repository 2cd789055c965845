// Nested switches, fall-through into the next label, break.
int a, r;
for (a = 0; a < 5; a++) {
  r = 0;
  switch (a) {
    case 0: r = r + 1;
    case 1:
      r = r + 10;
      break;
    case 2:
      switch (a + 1) {
        case 3: r = r + 100;
        default: r = r + 1000;
      }
      break;
    case -1:
      r = 5;
      break;
    default: r = r + 7;
  }
  printf("%d:%d\n", a, r);
}
switch (a) {
  case 1: printf("no\n");
}
printf("after %d\n", a);
