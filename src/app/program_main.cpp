// The executable: C++'s entry hands over to the system's own.
#include "runtime/os/os_entry.h"

int main(int argc, char** argv)
{
    os_entry(argc, argv);
}
