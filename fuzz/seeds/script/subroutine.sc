// A subroutine called from two places: its body is compiled once.
int total;
function add(a, b) {
  total = total + a * b;
}
function twice(c) {
  add(c, 2);
}
total = 0;
add(2, 3);
printf("%d\n", total);
add(total, 2);
printf("%d\n", total);
twice(1);
printf("%d\n", total);
