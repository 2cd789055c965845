// Definitions take the rest of their line as C does (comments out, one over
// lines too), the names in them are replaced where they are used, and else
// takes whatever statement follows it.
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
// A definition may use definitions made before or after it; #undef forgets
// one name; a second definition takes effect from its line.
#define AREA WIDE * HIGH
#define WIDE 6
#define HIGH (SIDE + 1)
#define SIDE 3 /* the side
   of a square */ + 1
printf("%d\n", AREA);
#undef HIGH
#define HIGH 2
printf("%d %d\n", AREA, SIDE);
#define SIDE 10
printf("%d\n", SIDE);
