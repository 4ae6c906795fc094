/*
 * Prints a report to standard error when a fatal signal arrives, then ends the process with exit
 * code 1. CaptureException installs DumpTrace for the signals that the table classes as core or
 * terminate; DumpTrace prints header, backtrace and registers, then runs the callback. Report
 * lines are built in the shared buffer g_line: Begin empties it, the Put functions append and End
 * writes it out, so one line must be finished before the next begins. The two setters only store
 * what the handler reads later.
 */
#include "HCrashGuard.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "HJournal.h"
#include "zorvic.h"

namespace {

// CaptureException hooks CLASS_CORE and CLASS_TERMINATE and leaves signals of the other classes
// alone. SIGCHLD and SIGPIPE are decided by number before the class is looked at.
enum SignalClass {
  CLASS_CORE = 0,
  CLASS_TERMINATE = 1,
  CLASS_REALTIME = 2,
  CLASS_RESERVED = 3,
  CLASS_IGNORE = 4,
  CLASS_NONE = 5,
  CLASS_STOP = 6,
  CLASS_CONTINUE = 7,
  CLASS_UNCATCHABLE = 8,
};

struct SignalRow {
  int signo;
  const char* name;
  int signalClass;
};

// Indexed directly by signal number, so row n must describe signal n and no row may be left out.
// The numbers are those of Linux.
const SignalRow SIGNO_MAP[65] = {
    {0, "SIGNAL(0)", CLASS_NONE},         {1, "SIGHUP", CLASS_TERMINATE},
    {2, "SIGINT", CLASS_TERMINATE},       {3, "SIGQUIT", CLASS_CORE},
    {4, "SIGILL", CLASS_CORE},            {5, "SIGTRAP", CLASS_CORE},
    {6, "SIGABRT", CLASS_CORE},           {7, "SIGBUS", CLASS_CORE},
    {8, "SIGFPE", CLASS_CORE},            {9, "SIGKILL", CLASS_UNCATCHABLE},
    {10, "SIGUSR1", CLASS_TERMINATE},     {11, "SIGSEGV", CLASS_CORE},
    {12, "SIGUSR2", CLASS_TERMINATE},     {13, "SIGPIPE", CLASS_TERMINATE},
    {14, "SIGALRM", CLASS_TERMINATE},     {15, "SIGTERM", CLASS_TERMINATE},
    {16, "SIGSTKFLT", CLASS_TERMINATE},   {17, "SIGCHLD", CLASS_IGNORE},
    {18, "SIGCONT", CLASS_CONTINUE},      {19, "SIGSTOP", CLASS_STOP},
    {20, "SIGTSTP", CLASS_STOP},          {21, "SIGTTIN", CLASS_STOP},
    {22, "SIGTTOU", CLASS_STOP},          {23, "SIGURG", CLASS_IGNORE},
    {24, "SIGXCPU", CLASS_CORE},          {25, "SIGXFSZ", CLASS_CORE},
    {26, "SIGVTALRM", CLASS_TERMINATE},   {27, "SIGPROF", CLASS_TERMINATE},
    {28, "SIGWINCH", CLASS_IGNORE},       {29, "SIGIO", CLASS_TERMINATE},
    {30, "SIGPWR", CLASS_TERMINATE},      {31, "SIGSYS", CLASS_CORE},
    {32, "SIGNAL(32)", CLASS_RESERVED},   {33, "SIGNAL(33)", CLASS_RESERVED},
    {34, "SIGRTMIN", CLASS_REALTIME},     {35, "SIGRTMIN+1", CLASS_REALTIME},
    {36, "SIGRTMIN+2", CLASS_REALTIME},   {37, "SIGRTMIN+3", CLASS_REALTIME},
    {38, "SIGRTMIN+4", CLASS_REALTIME},   {39, "SIGRTMIN+5", CLASS_REALTIME},
    {40, "SIGRTMIN+6", CLASS_REALTIME},   {41, "SIGRTMIN+7", CLASS_REALTIME},
    {42, "SIGRTMIN+8", CLASS_REALTIME},   {43, "SIGRTMIN+9", CLASS_REALTIME},
    {44, "SIGRTMIN+10", CLASS_REALTIME},  {45, "SIGRTMIN+11", CLASS_REALTIME},
    {46, "SIGRTMIN+12", CLASS_REALTIME},  {47, "SIGRTMIN+13", CLASS_REALTIME},
    {48, "SIGRTMIN+14", CLASS_REALTIME},  {49, "SIGRTMIN+15", CLASS_REALTIME},
    {50, "SIGRTMAX-14", CLASS_REALTIME},  {51, "SIGRTMAX-13", CLASS_REALTIME},
    {52, "SIGRTMAX-12", CLASS_REALTIME},  {53, "SIGRTMAX-11", CLASS_REALTIME},
    {54, "SIGRTMAX-10", CLASS_REALTIME},  {55, "SIGRTMAX-9", CLASS_REALTIME},
    {56, "SIGRTMAX-8", CLASS_REALTIME},   {57, "SIGRTMAX-7", CLASS_REALTIME},
    {58, "SIGRTMAX-6", CLASS_REALTIME},   {59, "SIGRTMAX-5", CLASS_REALTIME},
    {60, "SIGRTMAX-4", CLASS_REALTIME},   {61, "SIGRTMAX-3", CLASS_REALTIME},
    {62, "SIGRTMAX-2", CLASS_REALTIME},   {63, "SIGRTMAX-1", CLASS_REALTIME},
    {64, "SIGRTMAX", CLASS_REALTIME},
};

struct CauseRow {
  int signo;  // 0: any signal
  int code;
  const char* text;
};

// Searched from the top, and the first match wins. Rows with signal 0 hold codes that mean the
// same for any signal. The other codes overlap between signals (ILL_ILLOPC and FPE_INTDIV are both
// 1), so those rows need the signal number as well.
const CauseRow kCauses[34] = {
    {0, SI_USER, "sent by kill, sigsend, raise"},
    {0, SI_QUEUE, "sent by sigqueue"},
    {0, SI_TIMER, "sent by timer expiration"},
    {0, SI_MESGQ, "sent by real time mesgq state change"},
    {0, SI_ASYNCIO, "sent by AIO completion"},
    {SIGILL, ILL_ILLOPC, "illegal opcode"},
    {SIGILL, ILL_ILLOPN, "illegal operand"},
    {SIGILL, ILL_ILLADR, "illegal addressing mode"},
    {SIGILL, ILL_ILLTRP, "illegal trap"},
    {SIGILL, ILL_PRVOPC, "privileged opcode"},
    {SIGILL, ILL_PRVREG, "privileged register"},
    {SIGILL, ILL_COPROC, "coprocessor error"},
    {SIGILL, ILL_BADSTK, "internal stack error"},
    {SIGFPE, FPE_INTDIV, "integer divide by zero"},
    {SIGFPE, FPE_INTOVF, "integer overflow"},
    {SIGFPE, FPE_FLTDIV, "floating point divide by zero"},
    {SIGFPE, FPE_FLTOVF, "floating point overflow"},
    {SIGFPE, FPE_FLTUND, "floating point underflow"},
    {SIGFPE, FPE_FLTRES, "floating point inexact result"},
    {SIGFPE, FPE_FLTINV, "floating point invalid operation"},
    {SIGFPE, FPE_FLTSUB, "subscript out of range"},
    {SIGSEGV, SEGV_MAPERR, "address not mapped to object"},
    {SIGSEGV, SEGV_ACCERR, "invalid permissions for mapped object"},
    {SIGBUS, BUS_ADRALN, "invalid address alignment"},
    {SIGBUS, BUS_ADRERR, "non-existant physical address"},
    {SIGBUS, BUS_OBJERR, "object specific hardware error"},
    {SIGTRAP, TRAP_BRKPT, "process breakpoint"},
    {SIGTRAP, TRAP_TRACE, "process trace trap"},
    {SIGCHLD, CLD_EXITED, "child has exited"},
    {SIGCHLD, CLD_KILLED, "child was killed"},
    {SIGCHLD, CLD_DUMPED, "child terminated abnormally"},
    {SIGCHLD, CLD_TRAPPED, "traced child has trapped"},
    {SIGCHLD, CLD_STOPPED, "child has stopped"},
    {SIGCHLD, CLD_CONTINUED, "stopped child has continued"},
};

// The pointer itself is volatile, not the function: the handler can interrupt the process at any
// point and must read the value from memory.
void (*volatile g_callBack)() = nullptr;
volatile sig_atomic_t normalQuit = 0;

// The report is written with write() from static storage only: the crashed
// process may hold the allocator's or the logger's lock.
const int kReportFd = STDERR_FILENO;
char g_line[512];
size_t g_used = 0;
// Takes 8 KB in a 64-bit process; frames beyond the 1024th are left out of the report.
void* g_frames[1024];

// Drops what no longer fits instead of failing. The last byte of g_line stays free for the line
// break that End adds without a check.
void Put(const char* s) {
  while (*s != 0 && g_used < sizeof g_line - 1) g_line[g_used++] = *s++;
}

void PutDecimal(long v) {
  char digits[24];
  int n = 0;
  // Negated in unsigned arithmetic because the magnitude of LONG_MIN does not fit in a long.
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) Put("-");
  char out[2] = {0, 0};
  while (n > 0) {
    out[0] = digits[--n];
    Put(out);
  }
}

// Collects the digits lowest first, pads with zeros up to width and then emits them backwards:
// 0x1f with width 4 gives 001f. A width above 17 would overrun digits; the callers pass 0 for no
// padding or 16 for a full register.
void PutHex(unsigned long v, int width) {
  static const char kHex[] = "0123456789abcdef";
  char digits[17];
  int n = 0;
  do {
    digits[n++] = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  char out[2] = {0, 0};
  while (n > 0) {
    out[0] = digits[--n];
    Put(out);
  }
}

// Gives the same form as %p in glibc, without calling printf, which is not async-signal-safe.
void PutPointer(const void* p) {
  if (p == nullptr) {
    Put("(nil)");
    return;
  }
  Put("0x");
  PutHex(reinterpret_cast<uintptr_t>(p), 0);
}

void Begin(const char* level, const char* function) {
  g_used = 0;
  Put("[");
  Put(level);
  Put("][");
  Put(function);
  Put("] ");
}

// write may take only part of the data or be interrupted by a signal, so the loop goes on from the
// first unwritten byte. On another error, or a result of 0, the rest is dropped so that the
// handler cannot loop forever.
void WriteAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(kReportFd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void End() {
  g_line[g_used++] = '\n';
  WriteAll(g_line, g_used);
}

void PrintSplit() {
  Begin("INFO", "PrintSplit");
  End();
  Begin("INFO", "PrintSplit");
  for (int i = 0; i < 80; ++i) Put("#");
  End();
}

const char* SignalName(int signo) {
  // Keeps the index inside the table; 0 is turned away too, although it has a row.
  if (signo < 1 || signo > 64) return "{UNKNOWN}";
  return SIGNO_MAP[signo].name;
}

void PrintHeader(int signo, const siginfo_t* info) {
  Begin("INFO", "PrintHeader");
  Put("# Signal(");
  PutDecimal(signo);
  Put("-");
  Put(SignalName(signo));
  Put(")");
  End();
  // Without signal details the header consists of the signal line alone.
  if (info == nullptr) return;
  const char* cause = nullptr;
  for (const CauseRow& row : kCauses) {
    if ((row.signo == 0 || row.signo == signo) && row.code == info->si_code) {
      cause = row.text;
      break;
    }
  }
  Begin("INFO", "PrintHeader");
  if (cause != nullptr) {
    Put("# SiCode(");
    PutDecimal(info->si_code);
    Put(", \"");
    Put(cause);
    Put("\")");
  } else {
    Put("Unknown siCode.");
  }
  End();
  // si_pid and si_addr share storage in siginfo_t, so the code and the signal decide which one may
  // be read. A SIGSEGV sent with kill has code SI_USER and therefore prints the sender, not an
  // address.
  if (info->si_code == SI_USER) {
    Begin("INFO", "PrintHeader");
    Put("  SenderPid(");
    PutDecimal(info->si_pid);
    Put(")");
    End();
  } else if (signo == SIGILL || signo == SIGFPE || signo == SIGBUS || signo == SIGSEGV) {
    Begin("INFO", "PrintHeader");
    Put("  Fault-Addr(");
    PutPointer(info->si_addr);
    Put(")");
    End();
  }
}

void PrintBacktrace() {
  int n = backtrace(g_frames, static_cast<int>(sizeof g_frames / sizeof g_frames[0]));
  if (n <= 0) return;
  Begin("ERROR", "PrintBacktrace");
  Put("# Backtrace:");
  End();
  for (int i = 0; i < n; ++i) {
    Begin("ERROR", "PrintBacktrace");
    Put("  ");
    PutDecimal(i);
    Put("# ");
    // Sent without End, so that the symbol lands on the same line. Frames are passed one at a time
    // to give each its number, and backtrace_symbols_fd, unlike backtrace_symbols, does not call
    // malloc.
    WriteAll(g_line, g_used);
    backtrace_symbols_fd(&g_frames[i], 1, kReportFd);  // writes the symbol and its line break
  }
}

// The fixed 16 digits keep the columns aligned: 0x1f is shown as 0x000000000000001f.
void PutRegister(const char* label, unsigned long value) {
  Put(label);
  Put("0x");
  PutHex(value, 16);
}

// Shows the values saved when the signal arrived, so RIP belongs to the interrupted code and not
// to this handler. On processors other than x86-64 nothing is printed.
void PrintRegisters(void* context) {
#if defined(__x86_64__)
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return;
  const greg_t* r = uc->uc_mcontext.gregs;
  auto g = [r](int i) { return static_cast<unsigned long>(r[i]); };
  // CS, GS and FS come packed into one word, 16 bits each.
  unsigned long csgsfs = g(REG_CSGSFS);
  Begin("INFO", "PrintRegisters");
  Put("# Registers:");
  End();
  Begin("INFO", "PrintRegisters");
  PutRegister("  RAX: ", g(REG_RAX));
  PutRegister("    RBX: ", g(REG_RBX));
  PutRegister(" RCX: ", g(REG_RCX));
  PutRegister(" RDX: ", g(REG_RDX));
  End();
  Begin("INFO", "PrintRegisters");
  PutRegister("  RSI: ", g(REG_RSI));
  PutRegister("    RDI: ", g(REG_RDI));
  PutRegister(" RBP: ", g(REG_RBP));
  PutRegister(" RSP: ", g(REG_RSP));
  End();
  Begin("INFO", "PrintRegisters");
  PutRegister("   R8: ", g(REG_R8));
  PutRegister("     R9: ", g(REG_R9));
  PutRegister(" R10: ", g(REG_R10));
  PutRegister(" R11: ", g(REG_R11));
  End();
  Begin("INFO", "PrintRegisters");
  PutRegister("  R12: ", g(REG_R12));
  PutRegister("    R13: ", g(REG_R13));
  PutRegister(" R14: ", g(REG_R14));
  PutRegister(" R15: ", g(REG_R15));
  End();
  Begin("INFO", "PrintRegisters");
  PutRegister("  RIP: ", g(REG_RIP));
  PutRegister(" RFLAGS: ", g(REG_EFL));
  PutRegister("  CS: ", csgsfs & 0xffff);
  End();
  Begin("INFO", "PrintRegisters");
  // FS sits above GS in the packed word: 0x0000000200010033 gives CS 0x33, GS 0x1 and FS 0x2.
  PutRegister("   FS: ", (csgsfs >> 32) & 0xffff);
  PutRegister("     GS: ", (csgsfs >> 16) & 0xffff);
  End();
#else
  (void)context;
#endif
}

// Runs in signal context, so whatever is added here must avoid allocation and locks. The report
// goes out before the callback, so a callback that hangs or crashes does not cost the report.
void DumpTrace(int signo, siginfo_t* info, void* context) {
  if (!normalQuit) {
    PrintSplit();
    PrintHeader(signo, info);
    PrintSplit();
    PrintBacktrace();
    PrintSplit();
    PrintRegisters(context);
    PrintSplit();
    PrintSplit();
    // Copied once, so that the test and the call use the same pointer even if another thread
    // replaces it in between.
    void (*callback)() = g_callBack;
    if (callback != nullptr) callback();
  }
  // Skips atexit handlers and stdio flushing, which could wait for a lock the interrupted code
  // holds. It is reached after SetNormalQuit as well, so the exit code is 1 there too.
  _exit(1);
}

// Creates the directory and any missing parents; the directory itself gets 0750.
void MakeDumpDir(const char* dumpDir) {
  char path[4096];
  if (strcpy_s(path, sizeof path, dumpDir) != ZORVIC_OK) return;
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') path[--n] = 0;
  // Starts behind the first character so that the leading slash of an absolute path is not cut to
  // an empty string. Each slash becomes a terminator for a moment: /var/dump/app makes /var, then
  // /var/dump. Errors are ignored, since parents usually exist already.
  for (char* p = path + 1; *p != 0; ++p) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(path, 0755);
    *p = '/';
  }
  // The umask can take bits away from the mode given to mkdir, hence the chmod. A directory that
  // already exists keeps its mode.
  if (mkdir(path, 0750) == 0) chmod(path, 0750);
}

}  // namespace

// A null dumpDir is logged and leaves the signal dispositions as they were.
void HCrashGuard::CaptureException(const char* dumpDir) {
  if (dumpDir == nullptr) {
    HJLOG(HLOG_ERROR, "Invalid dumpDir");
    return;
  }
  HJLOG(HLOG_INFO, "dumpDir=%s", dumpDir);
  struct stat st;
  if (stat(dumpDir, &st) != 0) MakeDumpDir(dumpDir);
  // The first backtrace may load the unwinder, which allocates: do it now,
  // not in the handler.
  void* warm[4];
  backtrace(warm, 4);

  for (int signo = 0; signo <= 64; ++signo) {
    struct sigaction action;
    memset_s(&action, sizeof action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    if (signo == SIGCHLD) {
      action.sa_handler = SIG_DFL;
      // Finished children vanish without becoming zombies, so a later waitpid for one of them can
      // fail with ECHILD.
      action.sa_flags = SA_NOCLDWAIT;
    } else if (signo == SIGPIPE) {
      // A write to a closed pipe or socket then fails with EPIPE instead of ending the process,
      // although the table classes SIGPIPE as terminating.
      action.sa_handler = SIG_IGN;
      action.sa_flags = SA_RESTART;
    } else if (SIGNO_MAP[signo].signalClass == CLASS_CORE || SIGNO_MAP[signo].signalClass == CLASS_TERMINATE) {
      action.sa_sigaction = DumpTrace;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
    } else {
      continue;
    }
    sigaction(signo, &action, nullptr);  // numbers the platform lacks are refused; that is fine
  }
}

// Works before or after CaptureException, as the handler reads the pointer when the signal
// arrives. The callback runs in signal context and must keep to async-signal-safe calls.
void HCrashGuard::SetExceptionCallBack(void (*callback)()) { g_callBack = callback; }

// Nothing here sets the flag back to 0. The handlers stay installed; they just skip both the
// report and the callback.
void HCrashGuard::SetNormalQuit() { normalQuit = 1; }
