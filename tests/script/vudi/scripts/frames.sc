// Frame ticks of the headless clock and the globals set before each.
display.open();
callback tick(code, a, b) {
  getframeticks();
  if (code == CB_FRAMETICK) {
    printf("frame %d ms %d\n", displayframe, displayms);
  }
}
