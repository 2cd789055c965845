// Loop forms with limits 0, 1 and L.
int i, n, s;
s = 0;
for (i = 0; i < 1; i++) s = s + 1;
printf("const1 %d %d\n", s, i);
s = 0;
for (i = 0; i < 5; i++) s = s + i;
printf("const5 %d %d\n", s, i);
// A limit of 0 is no counted loop: the test comes first.
s = 0;
for (i = 0; i < 0; i++) s = s + 1;
printf("const0 %d %d\n", s, i);
n = 0;
s = 0;
for (i = 0; i < n; i++) s = s + 1;
printf("var0 %d %d\n", s, i);
n = 1;
s = 0;
for (i = 0; i < n; i++) s = s + 1;
printf("var1 %d %d\n", s, i);
n = 4;
s = 0;
for (i = 0; i < n; i++) s = s + i;
printf("var4 %d %d\n", s, i);
// Starting above the limit never runs the body.
s = 0;
for (i = 5; i < 3; i++) s = s + 1;
printf("from5 %d %d\n", s, i);
i = 0;
while (i < 3) i++;
printf("while %d\n", i);
i = 0;
while (1) {
  i++;
  if (i == 7) break;
}
printf("forever %d\n", i);
i = 0;
for (;;) {
  i = i + 2;
  if (i > 5) break;
}
printf("noparts %d\n", i);
for (i = 10;; i--) {
  if (i < 8) break;
}
printf("nocond %d\n", i);
s = 0;
for (i = 0; i < 3; i++) {
  for (n = 0; n < 10; n++) {
    if (n == i) break;
    s = s + 1;
  }
}
printf("nested %d\n", s);
i = 0;
while (i < 0) i = 99;
printf("while0 %d\n", i);
