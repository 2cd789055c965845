// Callbacks registered by the main program and called by the host.
int seen;
seen = 0;
callback onkey(code, a, b) {
  seen = seen + code;
  printf("key %d %d %d %d\n", code, a, b, seen);
}
callback ontick(code) {
  printf("tick %d\n", code);
}
printf("registered\n");
