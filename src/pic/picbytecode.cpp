#include "pic/picbytecode.h"

namespace {

const char* const LOOPV = "inc var[%d] and jump if < var[%d] to %x";
const char* const LOOPB = "inc var[%d] and jump if < %d to %x";

}  // namespace

// Designators: the compiler refuses a row out of its code's place.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
// clang-format off
// Columns: bytes, operand layout, listing text (operators: the symbol). P is
// the opcode's offset; a and b the value below the top and the top, whose
// result replaces a; arithmetic wraps at 16 bits.
const picopinfo PICOP_TABLE[PICOP_COUNT] = {
    [0]                   = {0, 0,              nullptr},
    [PICOP_SHL]           = {1, PICK_OPERATOR,  "<<"},                                      // a << b
    [PICOP_SHR]           = {1, PICK_OPERATOR,  ">>"},                                      // a >> b, a unsigned
    [PICOP_GE]            = {1, PICK_OPERATOR,  ">="},                                      // a >= b: 1, else 0
    [PICOP_LE]            = {1, PICK_OPERATOR,  "<="},                                      // a <= b
    [PICOP_EQ]            = {1, PICK_OPERATOR,  "=="},                                      // a == b
    [PICOP_NE]            = {1, PICK_OPERATOR,  "!="},                                      // a != b
    [PICOP_GT]            = {1, PICK_OPERATOR,  ">"},                                       // a > b
    [PICOP_LT]            = {1, PICK_OPERATOR,  "<"},                                       // a < b
    [PICOP_MOD]           = {1, PICK_OPERATOR,  "%"},                                       // a % b, signed
    [PICOP_BITOR]         = {1, PICK_OPERATOR,  "|"},                                       // a | b
    [PICOP_BITAND]        = {1, PICK_OPERATOR,  "&"},                                       // a & b
    [PICOP_DIV]           = {1, PICK_OPERATOR,  "/"},                                       // a / b, signed
    [PICOP_MUL]           = {1, PICK_OPERATOR,  "*"},                                       // a * b
    [PICOP_SUB]           = {1, PICK_OPERATOR,  "-"},                                       // a - b
    [PICOP_ADD]           = {1, PICK_OPERATOR,  "+"},                                       // a + b
    [PICOP_SETVAR0]       = {2, PICK_V,         "var[%d]=0"},                               // v: var v = 0
    [PICOP_SETVARVAR]     = {3, PICK_VV,        "set var[%d] to var[%d]"},                  // vd vs: var vd = var vs
    [PICOP_SETVARSFR]     = {3, PICK_VS,        "set var[%d] to sfr 0xf%02x"},              // v s: var v = sfr 0xF00 + s
    [PICOP_SETSFRVAR]     = {3, PICK_SV,        "set sfr 0xf%02x to var[%d]"},              // s v: sfr 0xF00 + s = var v
    [PICOP_SETSFR]        = {3, PICK_SB,        "set sfr %x to 0x%02x"},                    // s b: sfr 0xF00 + s = b
    [PICOP_SETSFRE]       = {3, PICK_SB,        "set sfr %x to 0x%02x"},                    // s b: sfr 0xE00 + s = b
    [PICOP_SETVARW]       = {4, PICK_VW,        "var[%d]=%d"},                              // v w: var v = w
    [PICOP_SETVARB]       = {3, PICK_VB,        "var[%d]=%d"},                              // v b: var v = b
    [PICOP_SETIDXB]       = {3, PICK_VB,        "set var[%d][arrayindex] to %d (0x%x)"},    // v b: var (v + index) = b
    [PICOP_SETIDXW]       = {4, PICK_VW,        "set var[%d][arrayindex] to %d (0x%x)"},    // v w: var (v + index) = w
    [PICOP_SETFCTVAR]     = {3, PICK_NV,        "set fctvar[%d] to var[%d] (=param[%d])"},  // n v: fctvar n = var v
    [PICOP_INC]           = {2, PICK_V,         "var[%d]++"},                               // v: var v + 1
    [PICOP_DEC]           = {2, PICK_V,         "var[%d]--"},                               // v: var v - 1
    [PICOP_PUSHVARPOP]    = {2, PICK_V,         "push var[%d][pop]"},                       // v: top = var (v + top)
    [PICOP_PUSHCONSTPOP]  = {3, PICK_W,         "push const array var at %x [pop]"},        // w: top = byte at w + top
    [PICOP_PUSHW]         = {3, PICK_PUSHW,     "push %d (0x%x)"},                          // w: push w
    [PICOP_PUSHB]         = {2, PICK_PUSHB,     "push %d (0x%x)"},                          // b: push b
    [PICOP_PUSHVAR]       = {2, PICK_V,         "push var[%d]"},                            // v: push var v
    [PICOP_PUSHSFR]       = {2, PICK_S,         "push sfr 0xF%02x"},                        // s: push sfr 0xF00 + s
    [PICOP_PUSHIDX]       = {2, PICK_V,         "push var[%d][arrayindex]"},                // v: push var (v + index)
    [PICOP_POPVAR]        = {2, PICK_V,         "pop var[%d]"},                             // v: var v = pop
    [PICOP_POPSFR]        = {2, PICK_S,         "pop sfr 0xf%02x"},                         // s: sfr 0xF00 + s = pop
    [PICOP_POPIDX]        = {2, PICK_V,         "pop var[%d][arrayindex]"},                 // v: var (v + index) = pop
    [PICOP_POPFCTVAR]     = {2, PICK_N,         "pop fctvar[%d] (=param[%d])"},             // n: fctvar n = pop
    [PICOP_IDXVAR]        = {2, PICK_V,         "set arrayindex to var[%d]"},               // v: index = var v
    [PICOP_IDXB]          = {2, PICK_B,         "set arrayindex to %d"},                    // b: index = b
    [PICOP_LOOPVV16]      = {5, PICK_LOOPVV16,  LOOPV},                                     // v vl o16: ++var v < var vl: go to P - o16
    [PICOP_LOOPVV8]       = {4, PICK_LOOPVV8,   LOOPV},                                     // v vl o8: ++var v < var vl: go to P - o8
    [PICOP_LOOPVB16]      = {5, PICK_LOOPVB16,  LOOPB},                                     // v b o16: ++var v < b: go to P - o16
    [PICOP_LOOPVW8]       = {5, PICK_LOOPVW8,   LOOPB},                                     // v w o8: ++var v < w: go to P - o8
    [PICOP_LOOPVB8]       = {4, PICK_LOOPVB8,   LOOPB},                                     // v b o8: ++var v < b: go to P - o8
    [PICOP_IF]            = {3, PICK_FWD16,     "if(pop) (else jmp 0x%x): "},               // o16: pop == 0: go to P + 3 + o16
    [PICOP_CALL16]        = {3, PICK_BACK16,    "call16 %x"},                               // o16: call P + 3 - o16
    [PICOP_CALL8]         = {2, PICK_BACK8,     "call8 %x"},                                // o8: call P + 2 - o8
    [PICOP_RET]           = {1, PICK_NONE,      "ret"},                                     // return to the popped call
    [PICOP_JMPFWD]        = {3, PICK_FWD16,     "jmp %x"},                                  // o16: go to P + 3 + o16
    [PICOP_JMPBACK16]     = {3, PICK_BACK16P2,  "jmp %x"},                                  // o16: go to P + 2 - o16
    [PICOP_JMPBACK8]      = {2, PICK_BACK8,     "jmp %x"},                                  // o8: go to P + 2 - o8
    [PICOP_END]           = {1, PICK_NONE,      "program end"},                             // the main program stops
    [PICOP_START]         = {3, PICK_BACK16,    "start program at %x"},                     // o16: start the second program at P + 3 - o16
    [PICOP_STARTEND]      = {1, PICK_NONE,      "interrupt program end"},                   // the second program stops
    [PICOP_SWITCH]        = {1, PICK_NONE,      "switch[pop]"},                             // pop, then scan the markers after it
    [PICOP_CASE]          = {4, PICK_CASE,      "case %d (next label at %x)"},              // b o16: b == value: run on, else next at P + 4 + o16
    [PICOP_ENDSWITCH]     = {1, PICK_NONE,      "end switch"},                              // ends a switch's markers
    [PICOP_DEFAULT]       = {1, PICK_NONE,      "default"},                                 // the scan runs on after it
    [PICOP_I2CBYTESVAR]   = {3, PICK_VV,        "i2c_writebytes(var[%d],cnt=vars[%d]);"},   // v vc: write var v, var vc times
    [PICOP_I2CBYTESB]     = {3, PICK_BV,        "i2c_writebytes(0x%02x,cnt=vars[%d]);"},    // b vc: write b, var vc times
    [PICOP_I2CCONST]      = {5, PICK_WVV,       "i2c_writeconst(const at %x,offs=var[%d],cnt=var[%d])"},  // w vo vc: write var vc bytes at w + var vo
    [PICOP_I2CVAR]        = {2, PICK_V,         "i2c_write(var[%d]);"},                     // v: write var v
    [PICOP_I2CB]          = {2, PICK_B,         "i2c_write(0x%02x);"},                      // b: write b
    [PICOP_I2CSTOP]       = {1, PICK_NONE,      "i2c_stop();"},                             // I2C stop condition
    [PICOP_I2CSTART]      = {1, PICK_NONE,      "i2c_start();"},                            // I2C start condition
    [PICOP_I2CINIT]       = {1, PICK_NONE,      "i2c_init();"},                             // I2C set-up
    [PICOP_SHOWLINE]      = {5, PICK_WBV,       "ssd1306_showline(const array at %x,centercode=%d,var[%d]);"},  // w b v: text at var v in the font at w
    [PICOP_SHOWIMAGE]     = {4, PICK_WB,        "ssd1306_showimage(const array at %x,checkerboardcode=%d);"},    // w b: 1024 bytes at w
    [PICOP_RTCODE]        = {4, PICK_WV,        "run realtimecode at %x with ram at var[%d]"},  // w v: realtime code at w, its variables from var v
    [PICOP_RTSTOP]        = {1, PICK_NONE,      "stop realtimecode"},                       // stops the realtime code
    [PICOP_SIGGEN]        = {2, PICK_V,         "run signalgenerator at var[%d]"},          // v: signal generator, its parameters from var v
    [PICOP_SIGSTOP]       = {1, PICK_NONE,      "stop signalgenerator"},                    // stops it
    [PICOP_ANALOG]        = {2, PICK_V,         "run rt analog at var[%d]"},                // v: analog function, its variables from var v
    [PICOP_ANALOGSTOP]    = {1, PICK_NONE,      "stop rt analog"},                          // stops it
    [PICOP_SLEEPW]        = {3, PICK_W,         "sleep(%d)"},                               // w: sleep w ms, yield
    [PICOP_SLEEPB]        = {2, PICK_B,         "sleep(%d);"},                              // b: sleep b ms, yield
    [PICOP_YIELD]         = {1, PICK_NONE,      "sleep(0);"},                               // yield
    [PICOP_SPRINTF]       = {0, PICK_VT,        "sprintf(var[%d],\"%s\",...);"},            // v t: t formatted with the fctvars into the text at var v
    [PICOP_STRCPY]        = {0, PICK_VT,        "strcpy(var[%d],\"%s\");"},                 // v t: t into the text at var v
    [PICOP_SAVE]          = {1, PICK_NONE,      "save vars"},                               // save the variables
    [PICOP_TIMER]         = {4, PICK_BBB,       "settimer(prescale=%d,preload=%d,usertimerdiv=%d)"},  // b1 b2 b3: timer prescaler, preload, divider
    [PICOP_AND]           = {1, PICK_OPERATOR,  "&&"},                                      // a && b: 1, else 0
    [PICOP_OR]            = {1, PICK_OPERATOR,  "||"},                                      // a || b: 1, else 0
};
// clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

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
