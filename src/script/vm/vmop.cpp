// vmop: the opcode table and the word count of an instruction.
#include "script/vm/vmop.h"

// Designators: the compiler refuses a row out of its opcode's place.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
// clang-format off
// Columns: mnemonic, words, form, class, pops, pushes, flow, roles of A and W1-W3, listing texts.
const vmopinfo vmop_table[VMOP_COUNT] = {
    [OP_NOP]           = {"nop",           1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "nop", nullptr, nullptr},
    [OP_DECLOBJ]       = {"declobj",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_CLASS, VMR_OBJCOUNT, VMR_NONE, VMR_NONE},   "declare object \"%s\" vars=%d type=%d idx=%d", nullptr, nullptr},
    [OP_CALL]          = {"call",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_METHOD, VMR_OBJCLASS, VMR_NONE, VMR_NONE},  "call %s.%s object=%d", nullptr, nullptr},
    [OP_CALLIDX]       = {"callidx",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_METHOD, VMR_OBJCLASS, VMR_NONE, VMR_NONE},  "call %s.%s object[idx0]=%d", nullptr, nullptr},
    [OP_CALL0]         = {"call0",         1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_METHOD, VMR_NONE, VMR_NONE, VMR_NONE},      "call %s", nullptr, nullptr},
    [OP_CALLBACK]      = {"callback",      2, VMOP_PARAMS, VMOP_RUNS, 0, 0,        VMF_CALLBACK, {VMR_PARAMS, VMR_VALUE, VMR_NONE, VMR_NONE},     "set callback id=%d %d param ", "vars[%d] ", nullptr},
    [OP_OP6]           = {"op6",           1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_VARMEM]        = {"varmem",        1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "check varmem => %d", nullptr, nullptr},
    [OP_SETM]          = {"setm",          3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_VALUE, VMR_NONE},         "set classvar[%d.%d] to %d ", nullptr, nullptr},
    [OP_SETMIDX]       = {"setmidx",       3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_VALUE, VMR_NONE},         "set classvar[idx0][%d.%d] to %d ", nullptr, nullptr},
    [OP_SETMTEXT]      = {"setmtext",      2, VMOP_TEXT,   VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_TEXT, VMR_OM, VMR_NONE, VMR_NONE},          "set classvar[%d.%d] to \"", nullptr, nullptr},
    [OP_SETMIDXTEXT]   = {"setmidxtext",   2, VMOP_TEXT,   VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_TEXT, VMR_OM, VMR_NONE, VMR_NONE},          "set classvar[idx0] [%d.%d] to \"", nullptr, nullptr},
    [OP_END]           = {"end",           1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "main program end", nullptr, nullptr},
    [OP_PROGRAM]       = {"program",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_CONTEXT,  {VMR_CONTEXT, VMR_REL, VMR_NONE, VMR_NONE},      "program[%d] \"%s\" ", "len=%d pos after=%x", nullptr},
    [OP_START]         = {"start",         1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_CONTEXT, VMR_NONE, VMR_NONE, VMR_NONE},     "start program[%d] \"%s\"", nullptr, nullptr},
    [OP_CLEAR]         = {"clear",         1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "set var[%d] to 0", nullptr, nullptr},
    [OP_SETTEXT]       = {"settext",       2, VMOP_TEXT,   VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_TEXT, VMR_VAR, VMR_NONE, VMR_NONE},         "set var[%d] to \"", nullptr, nullptr},
    [OP_INTARRAY]      = {"intarray",      2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_VALUE, VMR_NONE, VMR_NONE},        "intarray [%d]: [%d]", nullptr, nullptr},
    [OP_DECLARR]       = {"declarr",       3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_CLASS, VMR_OBJCOUNT, VMR_VALUE, VMR_NONE},  "declare object[%d] \"%s\" vars=%d type=%d idx=%d", nullptr, nullptr},
    [OP_SETTYPE]       = {"settype",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_OBJ, VMR_TYPEMEMBER, VMR_NONE, VMR_NONE},   "set classvar type [%d.%d] => %d", nullptr, nullptr},
    [OP_SETMM]         = {"setmm",         3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_OM, VMR_NONE},            "set classvar[%d.%d] to classvar[%d.%d]", nullptr, nullptr},
    [OP_SETMIDXM]      = {"setmidxm",      3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_OM, VMR_NONE},            "set classvar[idx0] [%d.%d] to classvar[%d.%d]", nullptr, nullptr},
    [OP_PUSHM]         = {"pushm",         2, VMOP_FIXED,  VMOP_RUNS, 0, 1,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push classvar[%d.%d] ", nullptr, nullptr},
    [OP_PUSHMIDX]      = {"pushmidx",      2, VMOP_FIXED,  VMOP_RUNS, 0, 1,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push classvar[%d.%d][idx0] ", nullptr, nullptr},
    [OP_SWITCH]        = {"switch",        1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_SWITCH,   {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "switch[%d] (pop) ", nullptr, nullptr},
    [OP_CASE]          = {"case",          3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_VALUE, VMR_REL, VMR_NONE},       "case[%d] %d ", "(next label at %x): ", "(last label): "},
    [OP_DEFAULT]       = {"default",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_REL, VMR_NONE, VMR_NONE},        "default[%d]: ", "(next label at %x) ", "(last label) "},
    [OP_ENDSWITCH]     = {"endswitch",     1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "end switch[%d]", nullptr, nullptr},
    [OP_JUMP]          = {"jump",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_JUMP,     {VMR_VALUE, VMR_REL, VMR_NONE, VMR_NONE},        "jump pos=%x", nullptr, nullptr},
    [OP_PUSH]          = {"push",          2, VMOP_FIXED,  VMOP_RUNS, 0, 1,        VMF_NEXT,     {VMR_NONE, VMR_VALUE, VMR_NONE, VMR_NONE},       "push %d (0x%x)", nullptr, nullptr},
    [OP_OPER2]         = {"oper2",         1, VMOP_FIXED,  VMOP_RUNS, 2, 1,        VMF_NEXT,     {VMR_OPER, VMR_NONE, VMR_NONE, VMR_NONE},        "operator %c%c", nullptr, nullptr},
    [OP_PROGEND]       = {"progend",       1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "program end", nullptr, nullptr},
    [OP_SETREG]        = {"setreg",        2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_REG, VMR_VALUE, VMR_NONE, VMR_NONE},        "set arrayindex[%d] to %d", nullptr, nullptr},
    [OP_SET]           = {"set",           2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_VALUE, VMR_NONE, VMR_NONE},        "set var[%d] to %d", nullptr, nullptr},
    [OP_PUSHV]         = {"pushv",         1, VMOP_FIXED,  VMOP_RUNS, 0, 1,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "push var[%d]", nullptr, nullptr},
    [OP_PUSHVIDX]      = {"pushvidx",      1, VMOP_FIXED,  VMOP_RUNS, 0, 1,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "push var[%d][idx0]", nullptr, nullptr},
    [OP_OP36]          = {"op36",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP37]          = {"op37",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_PUSHCONSTADDR] = {"op38",          1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "push address of const array[%d]", nullptr, nullptr},
    [OP_OPER]          = {"oper",          1, VMOP_FIXED,  VMOP_RUNS, 2, 1,        VMF_NEXT,     {VMR_OPER, VMR_NONE, VMR_NONE, VMR_NONE},        "operator %c", nullptr, nullptr},
    [OP_CALLFN]        = {"callfn",        1, VMOP_FIXED,  VMOP_RUNS, 0, VMS_HOST, VMF_NEXT,     {VMR_METHOD, VMR_NONE, VMR_NONE, VMR_NONE},      "call:%s ", nullptr, nullptr},
    [OP_POP]           = {"pop",           1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "pop var[%d]", nullptr, nullptr},
    [OP_POPVIDX]       = {"popvidx",       1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "pop var[%d][idx0]", nullptr, nullptr},
    [OP_POPVIDX2]      = {"op43",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "pop var[%d][idx0][idx1]", nullptr, nullptr},
    [OP_POPVIDX3]      = {"op44",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "pop var[%d][idx0][idx1][idx2]", nullptr, nullptr},
    [OP_SETVATEXT]     = {"setvatext",     2, VMOP_TEXT,   VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_TEXT, VMR_VAR, VMR_NONE, VMR_NONE},         "set var[%d][idx0] to \"", nullptr, nullptr},
    [OP_VARARRAY]      = {"vararray",      2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_VALUE, VMR_NONE, VMR_NONE},        "vararray [%d]: [%d]", nullptr, nullptr},
    [OP_PUSHVA]        = {"pushva",        1, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "push var arrayvar[%d][pop]", nullptr, nullptr},
    [OP_POPVA]         = {"popva",         1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "pop varvar[%d][idx0]", nullptr, nullptr},
    [OP_LOOPK]         = {"loopk",         3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_BRANCH,   {VMR_VAR, VMR_VALUE, VMR_REL, VMR_NONE},         "inc var[%d] and jump if < %d => %x", nullptr, nullptr},
    [OP_POPM]          = {"popm",          2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "pop classvar[%d.%d] ", nullptr, nullptr},
    [OP_POPMIDX]       = {"popmidx",       2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "pop classvar[idx0] [%d.%d] ", nullptr, nullptr},
    [OP_INC]           = {"inc",           1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "var[%d] ++", nullptr, nullptr},
    [OP_INCIDX]        = {"incidx",        1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "var[%d][idx0] ++", nullptr, nullptr},
    [OP_OP54]          = {"op54",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP55]          = {"op55",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_SETMV]         = {"setmv",         2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[%d.%d] to var[%d]", nullptr, nullptr},
    [OP_SETMIDXV]      = {"setmidxv",      2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[%d.%d][idx0] to var[%d]", nullptr, nullptr},
    [OP_SETMK]         = {"setmk",         2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_OM, VMR_NONE, VMR_NONE},         "set classvar[%d.%d] to %d ", nullptr, nullptr},
    [OP_SETMIDXK]      = {"setmidxk",      2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_OM, VMR_NONE, VMR_NONE},         "set classvar[idx0] [%d.%d] to %d ", nullptr, nullptr},
    [OP_OP60]          = {"op60",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP61]          = {"op61",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_REFELEM]       = {"refelem",       2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_OBJ, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[%d.%d] reference to object[pop] [%d]", nullptr, nullptr},
    [OP_REFELEMIDX]    = {"refelemidx",    2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_OBJ, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[idx0] [%d.%d] reference to object[pop] [%d]", nullptr, nullptr},
    [OP_SETMVIDX]      = {"op64",          2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_OM, VMR_NONE, VMR_NONE},         "set classvar[%d.%d] to var[%d][idx0]", nullptr, nullptr},
    [OP_SETIDX0V]      = {"setidx0v",      1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "set arrayindex[0] to var[%d]", nullptr, nullptr},
    [OP_PUSHELEM]      = {"pushelem",      2, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push objectarrayvar[%d.%d][pop]", nullptr, nullptr},
    [OP_COPY]          = {"copy",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_VAR, VMR_NONE, VMR_NONE},          "set var[%d] to var[%d]", nullptr, nullptr},
    [OP_SETIDX0]       = {"setidx0",       1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "set arrayindex[0] to %d", nullptr, nullptr},
    [OP_PTEXT]         = {"ptext",         2, VMOP_TEXT,   VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_TEXT, VMR_PARAMLOW, VMR_NONE, VMR_NONE},    "set builtinfctvar[%d] to \"", nullptr, nullptr},
    [OP_PVAR]          = {"pvar",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_PARAM, VMR_NONE, VMR_NONE},        "set builtinfctvar[%d] to var[%d]", nullptr, nullptr},
    [OP_PVARPOP]       = {"op71",          2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "set builtinfctvar[%d] to var[%d][pop]", nullptr, nullptr},
    [OP_BUILTIN]       = {"builtin",       1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_FUNC, VMR_NONE, VMR_NONE, VMR_NONE},        "builtin fct %d", nullptr, nullptr},
    [OP_POPP]          = {"popp",          1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_PARAM, VMR_NONE, VMR_NONE, VMR_NONE},       "pop builtinfctvar %d ", nullptr, nullptr},
    [OP_PUSHMARR]      = {"pushmarr",      2, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push classvar[%d.%d][pop] ", nullptr, nullptr},
    [OP_OP75]          = {"op75",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP76]          = {"op76",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_DECM]          = {"decm",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "classvar[%d.%d] -- ", nullptr, nullptr},
    [OP_DECMIDX]       = {"decmidx",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "classvar[%d.%d][idx0] -- ", nullptr, nullptr},
    [OP_PUSHARR]       = {"pusharr",       1, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "push arrayvar[%d][pop]", nullptr, nullptr},
    [OP_PUSHARR2]      = {"op80",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "push arrayvar[%d][pop][pop]", nullptr, nullptr},
    [OP_OP81]          = {"op81",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_PUSHCONST]     = {"pushconst",     1, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_CONST, VMR_NONE, VMR_NONE, VMR_NONE},       "push const int array[%d][pop]", nullptr, nullptr},
    [OP_SETVIDX]       = {"setvidx",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_VALUE, VMR_NONE, VMR_NONE},        "set var[%d][idx0] to %d (0x%x)", nullptr, nullptr},
    [OP_PUSHBYTE]      = {"pushbyte",      2, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push (byte)classvar[%d.%d][pop] ", nullptr, nullptr},
    [OP_LOOPV]         = {"loopv",         3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_BRANCH,   {VMR_VAR, VMR_VAR, VMR_REL, VMR_NONE},           "inc var[%d] and jump if < var[%d] => %x", nullptr, nullptr},
    [OP_INCM]          = {"incm",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "classvar[%d.%d] ++ ", nullptr, nullptr},
    [OP_INCMIDX]       = {"incmidx",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "classvar[%d.%d][idx0] ++ ", nullptr, nullptr},
    [OP_REFOBJ]        = {"refobj",        2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_OBJ, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[%d.%d] reference to object[%d]", nullptr, nullptr},
    [OP_REFOBJIDX]     = {"refobjidx",     2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_OBJ, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[idx0][%d.%d] reference to object[%d]", nullptr, nullptr},
    [OP_OP90]          = {"op90",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_REFELEM2]      = {"refelem2",      2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_OBJ, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[%d.%d] reference to object[%d][pop]", nullptr, nullptr},
    [OP_COPY2]         = {"copy2",         2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_VAR, VMR_NONE, VMR_NONE},          "set var[%d] to var[%d]", nullptr, nullptr},
    [OP_DEC]           = {"dec",           1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "var[%d] --", nullptr, nullptr},
    [OP_DECIDX]        = {"decidx",        1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_NONE, VMR_NONE, VMR_NONE},         "var[%d][idx0] --", nullptr, nullptr},
    [OP_OP95]          = {"op95",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP96]          = {"op96",          1, VMOP_FIXED,  VMOP_LOG,  0, 0,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_PUSHELEMBYTE]  = {"pushelembyte",  2, VMOP_FIXED,  VMOP_RUNS, 2, 1,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push objectarrayvar (byte) [%d.%d][pop][pop]", nullptr, nullptr},
    [OP_IF]            = {"if",            2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_BRANCH,   {VMR_VALUE, VMR_REL, VMR_NONE, VMR_NONE},        "if(pop) ", "     else: pos %x", nullptr},
    [OP_SWAP]          = {"swap",          1, VMOP_FIXED,  VMOP_RUNS, 2, 2,        VMF_NEXT,     {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "SWAP2 ", nullptr, nullptr},
    [OP_POPREG]        = {"popreg",        1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_REG, VMR_NONE, VMR_NONE, VMR_NONE},         "pop arrayindex[%d]", nullptr, nullptr},
    [OP_OP101]         = {"op101",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP102]         = {"op102",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP103]         = {"op103",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP104]         = {"op104",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP105]         = {"op105",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP106]         = {"op106",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP107]         = {"op107",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP108]         = {"op108",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP109]         = {"op109",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP110]         = {"op110",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_INTARRAY2]     = {"op111",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "intarray [%d]: [%d][%d]", nullptr, nullptr},
    [OP_OP112]         = {"op112",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP113]         = {"op113",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_DECLOBJ2]      = {"op114",         4, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_CLASS, VMR_OBJCOUNT, VMR_VALUE, VMR_VALUE}, "declare object[%d][%d] \"%s\" vars=%d type=%d idx=%d", nullptr, nullptr},
    [OP_OP115]         = {"op115",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP116]         = {"op116",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_CONSTDATA]     = {"op117",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_ABS, VMR_NONE, VMR_NONE},         "const data at %x", nullptr, nullptr},
    [OP_FUNCTION]      = {"op118",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_REL, VMR_NONE, VMR_NONE},        "function[%d] \"%s\" ", "len=%d pos after=%x params=%d", nullptr},
    [OP_FUNCEND]       = {"op119",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "function end", nullptr, nullptr},
    [OP_CALLFUNC]      = {"op120",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "call function[%d] \"%s\" ", nullptr, nullptr},
    [OP_OP121]         = {"op121",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_OP122]         = {"op122",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_SETFOBJREF]    = {"op123",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "set function object ref[%d]: obj[%d]", nullptr, nullptr},
    [OP_SETFARRREF]    = {"op124",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "set function array object ref[%d]: obj[%d]", nullptr, nullptr},
    [OP_DECLVAR]       = {"op125",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "declare var %d", nullptr, nullptr},
    [OP_FPOP]          = {"op126",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "pop function var ref[%d] ", nullptr, nullptr},
    [OP_PUSHTEXT]      = {"pushtext",      1, VMOP_TEXT,   VMOP_RUNS, 0, 1,        VMF_NEXT,     {VMR_TEXT, VMR_NONE, VMR_NONE, VMR_NONE},        "push string \"", nullptr, nullptr},
    [OP_FSETV]         = {"op128",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "set function var ref[%d] to var[%d]", nullptr, nullptr},
    [OP_SETREGV]       = {"setregv",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_REG, VMR_VARLOW, VMR_NONE, VMR_NONE},       "set arrayindex[%d] to var[%d]", nullptr, nullptr},
    [OP_PUSHOBJREF]    = {"op130",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "push object reference obj=%d  [pop]", nullptr, nullptr},
    [OP_PUSHA]         = {"op131",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "push %d (0x%x)", nullptr, nullptr},
    [OP_PUSHOREF]      = {"op132",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "push objectref[%d] ", nullptr, nullptr},
    [OP_PUSHOREFIDX]   = {"op133",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_NONE, VMR_NONE, VMR_NONE},       "push objectref[%d][pop] ", nullptr, nullptr},
    [OP_PVAR2]         = {"op134",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "set builtinfctvar %d to var[%d]", nullptr, nullptr},
    [OP_FSET]          = {"op135",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_VALUE, VMR_NONE, VMR_NONE},      "set function var ref[%d] to %d", nullptr, nullptr},
    [OP_PUSHREF]       = {"pushref",       2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push classvar reference [%d.%d][pop]", nullptr, nullptr},
    [OP_POPREF]        = {"popref",        2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "pop classvar reference [%d.%d][idx0]", nullptr, nullptr},
    [OP_POP2DM]        = {"pop2dm",        2, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_NEXT,     {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "pop classvar intshort [%d.%d][idx0][idx1]", nullptr, nullptr},
    [OP_CONSTARR]      = {"constarr",      3, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_CONST, VMR_ABS, VMR_VALUE, VMR_NONE},       "const int var[%d] at %x, len=%d", nullptr, nullptr},
    [OP_SETMCONST]     = {"setmconst",     2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_CONST, VMR_OM, VMR_NONE, VMR_NONE},         "set classvar[%d.%d] to address of const array[%d]", nullptr, nullptr},
    [OP_OP141]         = {"op141",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_CLASSDEF]      = {"op142",         3, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_CLASS, VMR_VALUE, VMR_VALUE, VMR_NONE},     "begin classdef class %d, pos after initcode=%x len=%x (pos after class=%x)", nullptr, nullptr},
    [OP_CLASSEND]      = {"op143",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "end classdev", nullptr, nullptr},
    [OP_INDECLOBJ]     = {"op144",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_CLASS, VMR_OBJCOUNT, VMR_NONE, VMR_NONE},   "declare inclass object \"%s\" vars=%d type=%d idx=%d", nullptr, nullptr},
    [OP_INSETTYPE]     = {"op145",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_OBJ, VMR_TYPEMEMBER, VMR_NONE, VMR_NONE},   "set inclass classvar type [%d.%d] => %d", nullptr, nullptr},
    [OP_INSETMM]       = {"op146",         3, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_OM, VMR_OM, VMR_NONE},            "set inclass classvar[%d.%d] to classvar[%d.%d]", nullptr, nullptr},
    [OP_INSETM]        = {"op147",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VALUE, VMR_OM, VMR_NONE, VMR_NONE},         "set inclass classvar[%d.%d] to %d ", nullptr, nullptr},
    [OP_INSETM2]       = {"op148",         3, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_OM, VMR_VALUE, VMR_NONE},         "set inclass classvar[%d.%d] to %d ", nullptr, nullptr},
    [OP_INCALL]        = {"op149",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_METHOD, VMR_OBJCLASS, VMR_NONE, VMR_NONE},  "call inclass %s.%s object=%d", nullptr, nullptr},
    [OP_INSETMV]       = {"op150",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_VAR, VMR_OM, VMR_NONE, VMR_NONE},           "set inclass classvar[%d.%d] to var[%d]", nullptr, nullptr},
    [OP_DECLOWN]       = {"declown",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_CLASS, VMR_OBJCOUNT, VMR_NONE, VMR_NONE},   "declare own object \"%s\" vars=%d type=%d idx=%d", nullptr, nullptr},
    [OP_CALLOWN]       = {"op152",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_METHOD, VMR_OBJCLASS, VMR_NONE, VMR_NONE},  "call own %s.%s object=%d", nullptr, nullptr},
    [OP_CLASSINITEND]  = {"op153",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "end class init", nullptr, nullptr},
    [OP_INPUSHM]       = {"op154",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "push inclass classvar[%d.%d] ", nullptr, nullptr},
    [OP_INPOPM]        = {"op155",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_OM, VMR_NONE, VMR_NONE},          "pop inclass classvar[%d.%d] ", nullptr, nullptr},
    [OP_VALFN]         = {"valfn",         1, VMOP_FIXED,  VMOP_RUNS, 0, VMS_BYA,  VMF_NEXT,     {VMR_FUNC, VMR_NONE, VMR_NONE, VMR_NONE},        "call??", nullptr, nullptr},
    [OP_SETTEXT2]      = {"settext2",      2, VMOP_TEXT,   VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_TEXT, VMR_VARLOW, VMR_NONE, VMR_NONE},      "set function var[%d] to \"", nullptr, nullptr},
    [OP_PMEMBER]       = {"pmember",       2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_PARAM, VMR_OM, VMR_NONE, VMR_NONE},         "set builtinfctvar[%d] to classvar[%d.%d]", nullptr, nullptr},
    [OP_GETM]          = {"getm",          2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_OM, VMR_NONE, VMR_NONE},           "set var[%d] to classvar[%d.%d]", nullptr, nullptr},
    [OP_OP160]         = {"op160",         1, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "??? code %x", nullptr, nullptr},
    [OP_SETMV2]        = {"setmv2",        2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[%d.%d] to var[%d]", nullptr, nullptr},
    [OP_SETMIDXV2]     = {"setmidxv2",     2, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_NEXT,     {VMR_VAR, VMR_OM, VMR_NONE, VMR_NONE},           "set classvar[idx0] [%d.%d] to var[%d]", nullptr, nullptr},
    [OP_INSETREF]      = {"op163",         2, VMOP_FIXED,  VMOP_STOP, 0, 0,        VMF_END,      {VMR_OBJ, VMR_OM, VMR_NONE, VMR_NONE},           "set inclass classvar[%d.%d] reference to object[%d]", nullptr, nullptr},
    [OP_RETURN]        = {"return",        1, VMOP_FIXED,  VMOP_RUNS, 0, 0,        VMF_END,      {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "return", nullptr, nullptr},
    [OP_CALLFNOBJ]     = {"callfnobj",     2, VMOP_FIXED,  VMOP_RUNS, 0, VMS_HOST, VMF_NEXT,     {VMR_CLASS, VMR_OBJMETHOD, VMR_NONE, VMR_NONE},  "call as function %s.%s object=%d", nullptr, nullptr},
    [OP_GOSUB]         = {"gosub",         2, VMOP_FIXED,  VMOP_RUNS, 0, 1,        VMF_CALL,     {VMR_NONE, VMR_REL, VMR_NONE, VMR_NONE},         "call subroutine pos=%x", nullptr, nullptr},
    [OP_RET]           = {"ret",           1, VMOP_FIXED,  VMOP_RUNS, 1, 0,        VMF_RETURN,   {VMR_NONE, VMR_NONE, VMR_NONE, VMR_NONE},        "return from subroutine", nullptr, nullptr},
    [OP_PUSHELEMM]     = {"pushelemm",     2, VMOP_FIXED,  VMOP_RUNS, 1, 1,        VMF_NEXT,     {VMR_OBJ, VMR_MEMBER, VMR_NONE, VMR_NONE},       "push objectvar[pop][%d.%d]", nullptr, nullptr},
    [OP_CALLFNELEM]    = {"callfnelem",    2, VMOP_FIXED,  VMOP_RUNS, 1, VMS_HOST, VMF_NEXT,     {VMR_OBJ, VMR_CLASSMETHOD, VMR_NONE, VMR_NONE},  "call as function %s[pop].%s object=%d", nullptr, nullptr},
};
// clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
// clang-format off
// Columns: word, listing text, fewest and most arguments, flags.
const vmfninfo vmfn_table[VMFN_COUNT] = {
    [0]              = {nullptr,     nullptr,        0, 0,  0},
    [VMFN_PRINTF]    = {"printf",    "printf();",    1, 16, VMFN_TEXT0 | VMFN_MEMBERREF},
    [VMFN_STRCPY]    = {"strcpy",    "strcpy();",    2, 2,  VMFN_DEST | VMFN_TEXT1 | VMFN_MEMBERREF},
    [VMFN_SPRINTF]   = {"sprintf",   "sprintf();",   2, 16, VMFN_DEST | VMFN_TEXT1 | VMFN_MEMBERREF},
    [VMFN_STRCAT]    = {"strcat",    "strcat();",    2, 2,  VMFN_DEST | VMFN_TEXT1 | VMFN_MEMBERREF},
    [VMFN_ADDCHAR]   = {"addchar",   "addchar();",   2, 2,  VMFN_DEST | VMFN_NUMBERS},
    [VMFN_PUTS]      = {"puts",      "puts();",      1, 1,  VMFN_TEXT0 | VMFN_MEMBERREF},
    [VMFN_BENCHTIME] = {"benchtime", "benchtime();", 0, 1,  VMFN_TEXT0},
    [VMFN_SETCHAR]   = {"setchar",   "setchar();",   3, 3,  VMFN_DEST | VMFN_NUMBERS},
    [VMFN_ATOI]      = {nullptr,     "atoi();",      0, 0,  0},
    [VMFN_SUBSTRING] = {"substring", "substring();", 3, 4,  VMFN_DEST | VMFN_TEXT1 | VMFN_MEMBERREF},
};

// Columns: word, listing text, stack entries taken and left.
const vmvalinfo vmval_table[VMVAL_COUNT] = {
    [0]             = {nullptr,  nullptr,        0, 0},
    [VMVAL_STRLEN]  = {"strlen", "call strlen",  1, 1},
    [VMVAL_CHARAT]  = {"charat", "call charat",  2, 1},
    [VMVAL_STRCAT]  = {nullptr,  "call strcat",  0, 0},
    [VMVAL_ADDCHAR] = {nullptr,  "call addchar", 0, 0},
    [VMVAL_ABS]     = {"abs",    "call abs",     1, 1},
    [6]             = {nullptr,  nullptr,        0, 0},
    [7]             = {nullptr,  nullptr,        0, 0},
    [8]             = {nullptr,  nullptr,        0, 0},
    [VMVAL_ATOI]    = {"atoi",   "call atoi",    1, 1},
};
// clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Looks up the listing text of a builtin by its number, the second text column of vmfn_table, not
// the first. The two differ: VMFN_PRINTF has the word "printf" but gives "printf();" here, and
// VMFN_ATOI has no word at all yet still gives "atoi();". The result points at a string literal
// held by a constant table, so the caller must neither free nor change it.
const char* vmop_builtinname(i32 n) {
  // The number is signed and is passed on as it comes, with no range check here; this function
  // relies on the lookup to answer null for a number it has no row for.
  const vmfninfo* f = vmfn_info(n);
  // Null can come out in two ways: the lookup found no row, or the row has no listing text, as in
  // row 0 of vmfn_table. A caller can't tell the two apart and has to test the result before it
  // prints it as a string.
  return f != nullptr ? f->list : nullptr;
}

// Gives the stack effect of a value function, for the one opcode whose effect isn't fixed in
// vmop_table: the OP_VALFN row holds the marker VMS_BYA in its pushes column, and the verifier's
// step calls this with the instruction's A operand to replace both counts before it does any
// arithmetic with them. Without the call the marker itself would be added to the depth as if it
// were a count. A changed row in vmval_table therefore changes which programs pass the depth
// check, so its counts have to agree with what the function does to the stack at run time.
void vmop_valuestack(i32 n, u32* pops, u32* pushes) {
  // Pops and pushes are kept apart because the net change alone would hide an underflow. With
  // VMVAL_CHARAT, 2 taken and 1 left, a depth of 3 falls to 1 and ends at 2. With VMVAL_ABS, 1 and
  // 1, the net change is zero, yet on an empty stack the low point is -1 and step refuses the
  // code. A number without a row gives 0 and 0, the same as the rows of zeros such as
  // VMVAL_STRCAT, so step carries the depth on unchanged. Both outputs are written on either path,
  // so both pointers must be valid.
  const vmvalinfo* v = vmval_info(n);
  *pops = v != nullptr ? v->pops : 0;
  *pushes = v != nullptr ? v->pushes : 0;
}

// The counterpart of vmop_builtinname for value functions, reading vmval_table. The two number
// ranges are separate, so the same number names different functions in each: VMFN_ATOI and
// VMVAL_ATOI have rows of their own in different tables, with the texts "atoi();" and "call atoi".
// Passing a number of one kind to the other lookup would give a wrong name or null, with no error.
// The text is a literal owned by the table.
const char* vmop_valuename(i32 n) {
  const vmvalinfo* v = vmval_info(n);
  // A row being present doesn't mean there is a text: rows 0, 6, 7 and 8 hold null in this column,
  // so they give the same null as a failed lookup. The reverse case exists too, since VMVAL_STRCAT
  // and VMVAL_ADDCHAR have no word and zero stack counts but do have a listing text. A text
  // returned here is thus no sign that the row's other columns are filled in.
  return v != nullptr ? v->list : nullptr;
}
