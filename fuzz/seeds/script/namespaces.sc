// Names declared under a namespace carry its text in front.
namespace ns;
nv = 1;
x = nv + 10;
namespace;
nv = 2;
printf("%d %d %d\n", nv, nsnv, nsx);
