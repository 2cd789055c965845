// Integer arrays of fixed and growing size, var arrays, constant arrays.
const k[] = {10, 0x20, -3, 44, 5,};
int a[5], d[];
var v[3];
int i;
for (i = 0; i < 5; i++) a[i] = i * i;
a[2] += 100;
a[4]++;
printf("%d %d %d\n", a[0], a[2], a[4]);
d[20] = 7;
printf("%d %d\n", d[20], d[3]);
v[0] = "zero";
v[2] = "two";
printf("%s\n", v[0]);
printf("%s\n", v[2]);
i = 3;
printf("%d %d %d\n", k[i], k[0] + k[4], k[1]);
printf("%d\n", a[a[1] + 1]);
