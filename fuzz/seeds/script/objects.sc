// Objects of the prelude's classes: members, construction arguments,
// object arrays.
varobject o;
o.v = 5;
o.v += 3;
o.v++;
x = o.v * 2;
printf("%d %d\n", o.v, x);
rect r(1, 2, y = 3);
printf("%d %d %d\n", r.p1, r.p2, r.y);
rect rs[3];
rs[1].x = 7;
rs[2].x = rs[1].x + 1;
printf("%d %d\n", rs[1].x, rs[2].x);
o.v = "text";
printf("%s\n", o.v);
