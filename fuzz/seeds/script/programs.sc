// A program context that yields for two frames at a time.
int n;
program ticker(count) {
  int k;
  for (k = 0; k < count; k++) {
    printf("tick %d\n", k);
    framesleep(2);
  }
  printf("ticker done\n");
}
n = 3;
ticker.start(n);
printf("main\n");
