// A click rectangle, keys, and the escape flag seen by the next frame.
display.open();
callback button(code, a, b) {
  if (code == CB_INIT) {
    getmouseclick(10, 10, 20, 20);
    getkeys();
    getframeticks();
  } else if (code == CB_FRAMETICK) {
    if (escpressed == 1) {
      printf("escape\n");
      escpressed = 0;
    }
  } else {
    printf("cb %d %d %d\n", code, a, b);
  }
}
