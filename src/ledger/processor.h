#pragma once

// What the processor offers beyond what every processor of its family has, asked once.
// On x86-64: SSE4.1 (with SSSE3), and AVX2 with BMI1 and BMI2 where the system keeps the wide
// registers. Elsewhere every answer is no.
struct ProcessorSupport {
  bool sse41 = false;
  bool avx2 = false;
};

// The answers the program goes by: the C library's record where it keeps one, else the
// processor's own.
ProcessorSupport processor_support();

// The processor's own answers, asked with CPUID and XGETBV (x86-64).
ProcessorSupport ask_processor();
