// The window's option text, an image placed, value functions.
display.title = "a,b";
display.norealtime = 1;
display.open();
object o;
o.xs = 100;
o.ys = 50;
o.open();
o.set();
printf("%d %d %d %d\n", o.ok, o.objtype, o.active, display.xs);
printf("%d %d\n", polar2x(-90, 1000), polar2y(450, 1000));
printf("%d %d\n", getcolor565(0xFFFFFF), getcolor888(0xFFFF));
