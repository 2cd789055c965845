// Definitions take the rest of their line as C does (comments out), and
// else takes whatever statement follows it.
#define LIMIT 3 // three passes
#define STEP i = i + 1
#define BUMP n = n + 10; /* a comment
   that goes on */
#define GREETING "a // b"
int i, n;
n = 0;
for (i = 0; i < LIMIT; STEP) {
  if (i == 1) BUMP else ++n;
}
printf("%d %d\n", i, n);
i = 0;
while (i < 5) {
  if (i == 2) { i = i + 2; } else ++i;
  if (i > 3) ; else --n;
}
printf("%d %d\n", i, n);
printf(GREETING);
printf("\n");
