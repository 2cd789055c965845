#include "pic/picbytecode.h"

namespace {

const char* const LOOPV = "inc var[%d] and jump if < var[%d] to %x";
const char* const LOOPB = "inc var[%d] and jump if < %d to %x";

}  // namespace

const picopinfo PICOP_TABLE[PICOP_LAST] = {
    {1, PICK_OPERATOR, "<<"},  // 0x01
    {1, PICK_OPERATOR, ">>"},
    {1, PICK_OPERATOR, ">="},
    {1, PICK_OPERATOR, "<="},
    {1, PICK_OPERATOR, "=="},
    {1, PICK_OPERATOR, "!="},
    {1, PICK_OPERATOR, ">"},
    {1, PICK_OPERATOR, "<"},
    {1, PICK_OPERATOR, "%"},
    {1, PICK_OPERATOR, "|"},
    {1, PICK_OPERATOR, "&"},
    {1, PICK_OPERATOR, "/"},
    {1, PICK_OPERATOR, "*"},
    {1, PICK_OPERATOR, "-"},
    {1, PICK_OPERATOR, "+"},   // 0x0F
    {2, PICK_V, "var[%d]=0"},  // 0x10
    {3, PICK_VV, "set var[%d] to var[%d]"},
    {3, PICK_VS, "set var[%d] to sfr 0xf%02x"},
    {3, PICK_SV, "set sfr 0xf%02x to var[%d]"},
    {3, PICK_SB, "set sfr %x to 0x%02x"},
    {3, PICK_SB, "set sfr %x to 0x%02x"},
    {4, PICK_VW, "var[%d]=%d"},
    {3, PICK_VB, "var[%d]=%d"},
    {3, PICK_VB, "set var[%d][arrayindex] to %d (0x%x)"},
    {4, PICK_VW, "set var[%d][arrayindex] to %d (0x%x)"},
    {3, PICK_NV, "set fctvar[%d] to var[%d] (=param[%d])"},
    {2, PICK_V, "var[%d]++"},
    {2, PICK_V, "var[%d]--"},
    {2, PICK_V, "push var[%d][pop]"},
    {3, PICK_W, "push const array var at %x [pop]"},
    {3, PICK_PUSHW, "push %d (0x%x)"},
    {2, PICK_PUSHB, "push %d (0x%x)"},  // 0x20
    {2, PICK_V, "push var[%d]"},
    {2, PICK_S, "push sfr 0xF%02x"},
    {2, PICK_V, "push var[%d][arrayindex]"},
    {2, PICK_V, "pop var[%d]"},
    {2, PICK_S, "pop sfr 0xf%02x"},
    {2, PICK_V, "pop var[%d][arrayindex]"},
    {2, PICK_N, "pop fctvar[%d] (=param[%d])"},
    {2, PICK_V, "set arrayindex to var[%d]"},
    {2, PICK_B, "set arrayindex to %d"},
    {5, PICK_LOOPVV16, LOOPV},  // 0x2A
    {4, PICK_LOOPVV8, LOOPV},
    {5, PICK_LOOPVB16, LOOPB},
    {5, PICK_LOOPVW8, LOOPB},
    {4, PICK_LOOPVB8, LOOPB},
    {3, PICK_FWD16, "if(pop) (else jmp 0x%x): "},  // 0x2F
    {3, PICK_BACK16, "call16 %x"},                 // 0x30
    {2, PICK_BACK8, "call8 %x"},
    {1, PICK_NONE, "ret"},
    {3, PICK_FWD16, "jmp %x"},
    {3, PICK_BACK16P2, "jmp %x"},
    {2, PICK_BACK8, "jmp %x"},
    {1, PICK_NONE, "program end"},
    {3, PICK_BACK16, "start program at %x"},
    {1, PICK_NONE, "interrupt program end"},
    {1, PICK_NONE, "switch[pop]"},
    {4, PICK_CASE, "case %d (next label at %x)"},
    {1, PICK_NONE, "end switch"},
    {1, PICK_NONE, "default"},
    {3, PICK_VV, "i2c_writebytes(var[%d],cnt=vars[%d]);"},  // 0x3D
    {3, PICK_BV, "i2c_writebytes(0x%02x,cnt=vars[%d]);"},
    {5, PICK_WVV, "i2c_writeconst(const at %x,offs=var[%d],cnt=var[%d])"},
    {2, PICK_V, "i2c_write(var[%d]);"},  // 0x40
    {2, PICK_B, "i2c_write(0x%02x);"},
    {1, PICK_NONE, "i2c_stop();"},
    {1, PICK_NONE, "i2c_start();"},
    {1, PICK_NONE, "i2c_init();"},
    {5, PICK_WBV, "ssd1306_showline(const array at %x,centercode=%d,var[%d]);"},
    {4, PICK_WB, "ssd1306_showimage(const array at %x,checkerboardcode=%d);"},
    {4, PICK_WV, "run realtimecode at %x with ram at var[%d]"},
    {1, PICK_NONE, "stop realtimecode"},
    {2, PICK_V, "run signalgenerator at var[%d]"},
    {1, PICK_NONE, "stop signalgenerator"},
    {2, PICK_V, "run rt analog at var[%d]"},
    {1, PICK_NONE, "stop rt analog"},
    {3, PICK_W, "sleep(%d)"},
    {2, PICK_B, "sleep(%d);"},
    {1, PICK_NONE, "sleep(0);"},
    {0, PICK_VT, "sprintf(var[%d],\"%s\",...);"},  // 0x50
    {0, PICK_VT, "strcpy(var[%d],\"%s\");"},
    {1, PICK_NONE, "save vars"},
    {4, PICK_BBB, "settimer(prescale=%d,preload=%d,usertimerdiv=%d)"},
    {1, PICK_OPERATOR, "&&"},
    {1, PICK_OPERATOR, "||"},  // 0x55
};

u32 picop_length(const u8* code, u32 avail) {
  if (avail == 0) return 0;
  const picopinfo* info = picop_info(code[0]);
  if (info == nullptr) return 0;
  u32 n = info->len;
  if (n == 0) {
    u32 i = 2;
    while (i < avail && code[i] != 0) i++;
    if (i >= avail) return 0;
    n = i + 1;
  }
  return n <= avail ? n : 0;
}
