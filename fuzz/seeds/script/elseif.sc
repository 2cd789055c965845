// else-if chains, braced and not.
int x;
for (x = 0; x < 4; x++) {
  if (x == 0) printf("zero\n");
  else if (x == 1) printf("one\n");
  else if (x == 2) {
    printf("two\n");
  } else printf("many %d\n", x);
}
if (x) {
  printf("x set\n");
} else {
  printf("x clear\n");
}
if (x == 9) printf("nine\n");
if (!x) printf("not\n"); else if (x > 3) { if (x < 5) printf("four\n"); }
