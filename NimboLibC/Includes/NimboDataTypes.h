// Base types of the board library and the applications.
#pragma once

#include <cmath>  // float_t, double_t
#include <cstddef>
#include <cstdint>
#include <type_traits>

typedef uint32_t bool_t;  // holds 0 or 1
typedef int32_t int_t;
typedef uint32_t uint_t;
typedef unsigned long ulong_t;  // the kernel's unsigned long (I2C_FUNCS mask)
typedef char char_t;

// float_t and double_t come from <cmath>; the program relies on them being
// plain single and double precision.
static_assert(std::is_same_v<float_t, float>);
static_assert(std::is_same_v<double_t, double>);

// A function of a menu table, of whichever shape its entry calls for (every
// one returns int_t). Stored in the generic function-pointer type of the
// language and cast back to its real shape where it is called.
typedef void (*pIntFuncUnspec_t)();
// A callback of the board library (a timer's, an interrupt handler), kept in
// the same generic type and cast back to its real shape where it is called.
typedef void (*pVoidFuncUnspec_t)();
