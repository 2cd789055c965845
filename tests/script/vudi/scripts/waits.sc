// A program context that sleeps two frames between its steps.
display.open();
program ticker(count) {
  int k;
  for (k = 0; k < count; k++) {
    printf("tick %d at %d\n", k, displayframe);
    framesleep(2);
  }
}
ticker.start(3);
