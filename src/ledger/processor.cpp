// Where the C library has asked the processor already (glibc keeps a record for its own fast
// string functions), its answers are read: asking again costs a start-up in a virtual machine,
// where each question traps to the host. Elsewhere (musl, macOS, the BSDs) the processor is
// asked with CPUID and XGETBV directly, which needs nothing from the compiler's runtime library.

#include "ledger/processor.h"

// The C library says who it is in its own headers: __GLIBC__ is known only after one of them.
#if __has_include(<features.h>)
#include <features.h>
#endif

#if defined(__x86_64__)
#include <cpuid.h>
#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#if defined(__clang__)
#define _Bool bool  // the header is C, whose _Bool Clang's C++ does not take
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define MIVO_LIBRARY_RECORD 1
#endif
#endif

#if defined(__x86_64__)
namespace {

bool has_bit(unsigned value, int bit) {
  return (value >> bit & 1) != 0;
}

// The state components the system saves on a switch of tasks (XCR0); XGETBV may be run only
// where CPUID says the system uses it (OSXSAVE).
unsigned long long saved_state() {
  unsigned low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return static_cast<unsigned long long>(high) << 32 | low;
}

}  // namespace

ProcessorSupport ask_processor() {
  ProcessorSupport support;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return support;
  support.sse41 = has_bit(ecx, 9) && has_bit(ecx, 19);
  // AVX needs the system to keep the 128- and 256-bit registers (XCR0 bits 1 and 2).
  bool avx = has_bit(ecx, 27) && has_bit(ecx, 28) && (saved_state() & 6) == 6;
  if (!support.sse41 || !avx || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return support;
  support.avx2 = has_bit(ebx, 5) && has_bit(ebx, 3) && has_bit(ebx, 8);
  return support;
}
#else
ProcessorSupport ask_processor() {
  return {};
}
#endif

#if MIVO_LIBRARY_RECORD
ProcessorSupport processor_support() {
  ProcessorSupport support;
  support.sse41 = CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1);
  support.avx2 = support.sse41 && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) &&
                 CPU_FEATURE_ACTIVE(BMI2);
  return support;
}
#else
ProcessorSupport processor_support() {
  return ask_processor();
}
#endif
