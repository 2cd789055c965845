// Comments are blanks wherever C allows them: after heads, else and names,
// inside parentheses, over lines, and before, inside and after a directive's
// first words, one that began on an earlier line too.
#define N 10
#define M 5 /* five */
#undef /* the name follows */ M
#define /* a name after a comment */ K 2
/* a comment that ends
   on the line of a directive */ #define Q 9
# /* blanks and comments */ define R 3
int i, z, s;
z = 0;
s = 0;
for (i = 0; i < N; i++) /* each pass */ {
  if ((i % 2) == 0) // even
    s = s + i;
  else /* odd */
    z = z + 1;
}
printf("%d %d %d\n", s, z, N + K);
i = 0;
while (i /* the counter */ < (K * Q)) // below eighteen
  i = i + R;
printf("%d\n", i);
z = (i /* eighteen */ * 2) /* thirty-six */ - 1;
if (z > 30) /* a comment
  over lines */ z = z - 30; else z = 0;
printf("%d\n", z);
