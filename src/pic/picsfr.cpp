// The controller registers the programs name, in the order of their
// variables in the controller prelude.
#include <string.h>

#include "pic/picasm.h"

namespace {

struct sfrrow {
  const char* name;
  u16 addr1;  // chip 1
  u16 addr2;  // chip 2
};

// On chip 1 portd and trisd are porta and trisa: it has no port D.
const sfrrow SFRS[] = {
    {"porta", 0xF80, 0xF80},   {"portb", 0xF81, 0xF81},   {"portc", 0xF82, 0xF82},   {"adcon0", 0xFC2, 0xFC2},
    {"adcon1", 0xFC1, 0xFC1},  {"adcon2", 0xFC0, 0xFC0},  {"ansel", 0xF7E, 0xF7E},   {"trisa", 0xF92, 0xF92},
    {"trisb", 0xF93, 0xF93},   {"trisc", 0xF94, 0xF94},   {"adresl", 0xFC3, 0xFC3},  {"adresh", 0xFC4, 0xFC4},
    {"portd", 0xF80, 0xF83},   {"trisd", 0xF92, 0xF95},   {"ancon0", 0xF48, 0xF48},  {"porte", 0xF84, 0xF84},
    {"pr2", 0xFCB, 0xFCB},     {"ccpr1l", 0xFBB, 0xFBB},  {"t2con", 0xFCA, 0xFCA},   {"tclkcon", 0xF52, 0xF52},
    {"ccp1con", 0xFBA, 0xFBA}, {"rpbor19", 0xED9, 0xED9}, {"rpbor21", 0xEDB, 0xEDB}, {"rpbor23", 0xEDD, 0xEDD},
    {"ccp2con", 0xFB4, 0xFB4}, {"ccpr2l", 0xFB5, 0xFB5},
};

const u32 ASMREGS = 15;  // the registers the assembler knows by name

}  // namespace

u32 picsfr_addr(u32 chip, u32 vmvar) {
  if (vmvar >= sizeof SFRS / sizeof SFRS[0]) return 0;
  if (chip == 1) return SFRS[vmvar].addr1;
  if (chip == 2) return SFRS[vmvar].addr2;
  return 0;
}

i32 picsfr_find(const char* name) {
  for (u32 i = 0; i < ASMREGS; i++)
    if (strcmp(SFRS[i].name, name) == 0) return static_cast<i32>(i);
  return -1;
}
