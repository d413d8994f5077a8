// Edges on the Pi's GPIO pins as calls of a handler, through the kernel's
// sysfs GPIO interface: each pin with a handler is exported, made an input,
// given its edge, and watched by a thread of its own that waits in poll() on
// the pin's value file and calls the handler on every edge and time-out.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NimboDataTypes.h"
#include "NimboGpio.h"

typedef enum : int_t
{
    NIMBO_ISR_NONE = -1,
    NIMBO_ISR_RISE = 0,
    NIMBO_ISR_FALL = 1,
    NIMBO_ISR_BOTH = 2,
    NIMBO_ISR_EDGE_MAX = 3,
} NimboIsrEdge_t;

// The state a handler is called with.
constexpr uint_t NIMBO_ISR_STATE_LOW = 0;      // the pin reads low after the edge
constexpr uint_t NIMBO_ISR_STATE_HIGH = 1;     // it reads high
constexpr uint_t NIMBO_ISR_STATE_TIMEOUT = 2;  // the time-out passed without an edge

// One GPIO pin. The pin's thread reads the time-out on every round, hence the
// atomic (relaxed: it publishes nothing else); the handler and its argument
// change under the table's lock, never during a call of the handler, so a
// handler always sees its own argument.
typedef struct NimboIsrGpio_s
{
    bool_t configuredFlg;  // exported and set as input
    int_t handle;          // the value file, -1 when none
    int_t gpioPin;         // Broadcom number, -1 when unused
    int_t sysfsPin;        // its number in sysfs: the GPIO chip's base + gpioPin
    std::atomic<int_t> timeout;  // of the thread's poll, ms; -1: for ever
    void* pArg;                  // the caller's, for the handler's use
    NimboIsrEdge_t edge;         // last written to the pin, NIMBO_ISR_NONE when none
    pthread_t* pThread;          // the pin's thread (a heap cell), null when none
    pVoidFuncUnspec_t pFunction;  // called as NimboIsrFunc_t
    NimboGpioCtrl_t* pGpio;       // for reading the pin's level
    bool_t callingFlg;            // the thread is in the handler (under the table's lock)
    struct NimboIsrGpioCtrl_s* pTable;  // the table the entry is part of
} NimboIsrGpio_t;

typedef void (*NimboIsrFunc_t)(NimboIsrGpio_t* pEntry, uint_t state);

// A handler as NimboIsrGpioSetHandler takes it.
inline const void* NimboIsrFunction(NimboIsrFunc_t pFunction) { return reinterpret_cast<const void*>(pFunction); }

// The pins by Broadcom number. Zero-initialise it before the first construct.
typedef struct NimboIsrGpioCtrl_s
{
    bool_t configuredFlg;
    NimboIsrGpio_t gpioIsr[NIMBO_GPIO_PIN_MAX];
    // Guards the handlers and arguments and the entries' callingFlg; never
    // held while a handler runs.
    std::mutex handlerLock;
    std::condition_variable handlerIdle;  // a handler call has ended
} NimboIsrGpioCtrl_t;

// Prepares the table; 0 (also when already constructed), EIO for no table.
int_t NimboIsrGpioConstruct(NimboIsrGpioCtrl_t* pCtrl);
// Stops every pin's thread, closes its value file and unexports every pin
// the table exported; no handler runs after it returns. Called from a
// handler, the caller's own thread ends last, inside this call. Always 0.
int_t NimboIsrGpioDestroy(NimboIsrGpioCtrl_t* pCtrl);
// Installs or changes (pFunction given) or removes (pFunction null) the
// handler of one pin. A new pin is exported through the base of the sysfs
// GPIO chip whose label names the header's pin controller (the Broadcom
// SoC's, or the Pi 5's RP1), made an input and given its edge; a new edge or
// time-out (0 or less: for ever) restarts the pin's thread, a new handler or
// argument alone does not. Removal stops the thread, closes the value file
// and unexports the pin; called from the pin's own handler, it ends the
// calling thread once all that is done. 0; EIO for no table or one not
// constructed; EINVAL for a pin above 27 or, with a handler, an edge outside
// rise, fall and both; ENOENT when the GPIO control is not configured or a
// sysfs write falls short; ENOSYS when /sys/class/gpio does not exist (a
// kernel without the sysfs GPIO interface); ENODEV when no GPIO chip there
// has the header controller's label; the error of a sysfs open or of
// starting the thread.
int_t NimboIsrGpioSetHandler(NimboIsrGpioCtrl_t* pCtrl, NimboGpioCtrl_t* pGpio, int_t gpioPin, NimboIsrEdge_t edge,
                             int_t timeout, const void* pFunction, void* pArg);
