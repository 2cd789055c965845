// Texts: strcat, sprintf, substring, strcpy, strlen, charat.
int n;
s = "abc";
strcat(s, "def");
printf("%s\n", s);
n = 42;
sprintf(t, "n=%d", n);
printf("%s|\n", t);
substring(u, s, 2, 3);
printf("%s\n", u);
substring(u, s, 4, 0);
printf("%s\n", u);
strcpy(w, s);
printf("%s %d\n", w, strlen(w));
printf("%d\n", charat(w, 1));
q = "say \"hi\" \\ ok";
printf("%s\n", q);
