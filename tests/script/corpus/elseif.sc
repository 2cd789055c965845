// else-if chains, braced and not; an else belongs to the nearest if, also
// in the body of a loop without braces.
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
for (x = 0; x < 3; x++) if (x > 0) if (x > 1) printf("%d big\n", x); else printf("%d one\n", x); else printf("%d none\n", x);
x = 0;
while (x < 2) if (x == 0) x = x + 1; else { printf("while %d\n", x); x = x + 1; }
