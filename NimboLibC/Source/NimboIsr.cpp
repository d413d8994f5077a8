#include "NimboIsr.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "NimboOs.h"

// How a pin's thread and its callers share the entry: the thread is started
// after every field it reads is set, and stopped (cancelled and joined)
// before any of them changes, except the time-out, an atomic read on every
// round, and the handler and its argument, which change under the table's
// lock only while no handler call is in progress. Handlers run with
// cancellation disabled; the thread is cancelled only while it waits.

namespace
{
constexpr size_t nimboIsrStackSize = 0x40000;
constexpr const char* nimboIsrClassPath = "/sys/class/gpio";
constexpr std::array<const char*, NIMBO_ISR_EDGE_MAX> nimboIsrEdgeTexts = {"rising\n", "falling\n", "both\n"};
constexpr size_t nimboIsrValueReadSize = 64;

// The labels of the GPIO chip that carries the header's pins: the Broadcom
// SoC's pin controller, or on the Pi 5 the RP1's.
constexpr std::array<const char*, 2> nimboIsrBroadcomLabels = {"pinctrl-bcm2835", "pinctrl-bcm2711"};
constexpr std::array<const char*, 1> nimboIsrRp1Labels = {"pinctrl-rp1"};
// Kernels before 6.6 give the Broadcom chip base 0; since then the first of
// the dynamic numbers, which begin at 512, goes to the first chip. Chips
// whose numbers follow one another are walked from each start. Elsewhere
// (the RP1's chip has had other bases: older kernels numbered down from 512)
// every number is tried, since sysfs names each chip by its base but lists
// them only as a directory, which the seam does not read; a Pi's chips have
// fewer than 1024 lines in all.
constexpr std::array<int_t, 2> nimboIsrChipRuns = {0, 512};
constexpr int_t nimboIsrChipNumberEnd = 2048;

// Right after an export, udev may take a moment to let a user of the gpio
// group write the pin's files: their opens are tried again for a second.
// The class's own files (export, unexport) are no one's to change: a refusal
// there is final.
constexpr int nimboIsrOpenTries = 50;
constexpr long nimboIsrOpenPauseNs = 20'000'000;

int nimboIsrOpen(const char* pPath, int flags)
{
    for (int tries = 1;; ++tries)
    {
        const int fd = NimboOsOpen(pPath, flags | O_CLOEXEC);
        if (fd >= 0 || errno != EACCES || tries == nimboIsrOpenTries)
        {
            return fd;
        }
        const timespec pause = {0, nimboIsrOpenPauseNs};
        nanosleep(&pause, nullptr);
    }
}

// Writes text to a sysfs file, a pin's own (pinFileFlg) or the class's: 0,
// the error of the open, or ENOENT for a write that falls short (when it
// counts).
int_t nimboIsrWriteFile(const char* pPath, const char* pText, bool checkFlg, bool pinFileFlg = true)
{
    const int fd = pinFileFlg ? nimboIsrOpen(pPath, O_WRONLY) : NimboOsOpen(pPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    const auto length = static_cast<ssize_t>(std::strlen(pText));
    const ssize_t written = NimboOsWrite(fd, pText, static_cast<size_t>(length));
    NimboOsClose(fd);
    return !checkFlg || written == length ? 0 : ENOENT;
}

int_t nimboIsrWriteNumber(const char* pFile, int_t number, bool checkFlg)
{
    std::array<char_t, 64> path{};
    std::array<char_t, 16> text{};
    std::snprintf(path.data(), path.size(), "%s/%s", nimboIsrClassPath, pFile);
    std::snprintf(text.data(), text.size(), "%d\n", number);
    return nimboIsrWriteFile(path.data(), text.data(), checkFlg, false);
}

void nimboIsrPinPath(const NimboIsrGpio_t* pEntry, const char* pFile, std::array<char_t, 64>& path)
{
    std::snprintf(path.data(), path.size(), "%s/gpio%d/%s", nimboIsrClassPath, pEntry->sysfsPin, pFile);
}

// One attribute of a GPIO chip, without its newline; false when there is none.
bool nimboIsrReadChipFile(int_t base, const char* pFile, std::array<char_t, 64>& text)
{
    std::array<char_t, 64> path{};
    std::snprintf(path.data(), path.size(), "%s/gpiochip%d/%s", nimboIsrClassPath, base, pFile);
    const int fd = NimboOsOpen(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const ssize_t count = NimboOsRead(fd, text.data(), text.size() - 1);
    NimboOsClose(fd);
    if (count <= 0)
    {
        return false;
    }
    text[static_cast<size_t>(count)] = 0;
    text[std::strcspn(text.data(), "\n")] = 0;
    return true;
}

bool nimboIsrIsHeaderChip(const NimboGpioCtrl_t* pGpio, const char* pLabel)
{
    const auto matches = [pLabel](const auto& labels) {
        return std::any_of(labels.begin(), labels.end(),
                           [pLabel](const char* pKnown) { return std::strcmp(pKnown, pLabel) == 0; });
    };
    return pGpio->block == NIMBO_GPIO_BLOCK_RP1 ? matches(nimboIsrRp1Labels) : matches(nimboIsrBroadcomLabels);
}

// Walks the chips from start, each chip's lines skipped at once, a number
// with no chip skipped too when gapsFlg, else the end of the walk. True with
// the base of the chip whose label names the header's pin controller.
bool nimboIsrWalkChips(const NimboGpioCtrl_t* pGpio, int_t start, bool gapsFlg, int_t* pBase)
{
    std::array<char_t, 64> text{};
    for (int_t base = start; base < nimboIsrChipNumberEnd;)
    {
        if (!nimboIsrReadChipFile(base, "label", text))
        {
            if (!gapsFlg)
            {
                return false;
            }
            ++base;
            continue;
        }
        if (nimboIsrIsHeaderChip(pGpio, text.data()))
        {
            *pBase = base;
            return true;
        }
        const long count = nimboIsrReadChipFile(base, "ngpio", text) ? std::strtol(text.data(), nullptr, 10) : 0;
        if (count <= 0 && !gapsFlg)
        {
            return false;
        }
        base += count > 0 && count < nimboIsrChipNumberEnd ? static_cast<int_t>(count) : 1;
    }
    return false;
}

// The sysfs number of the header's GPIO0: the base of the chip whose label
// names the header's pin controller. ENOSYS when the kernel has no sysfs
// GPIO interface, ENODEV when no chip has that label.
int_t nimboIsrChipBase(const NimboGpioCtrl_t* pGpio, int_t* pBase)
{
    for (const int_t start : nimboIsrChipRuns)
    {
        if (nimboIsrWalkChips(pGpio, start, false, pBase))
        {
            return 0;
        }
    }
    if (nimboIsrWalkChips(pGpio, 0, true, pBase))
    {
        return 0;
    }
    const int directory = NimboOsOpen(nimboIsrClassPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
    {
        return errno == ENOENT ? ENOSYS : errno;
    }
    NimboOsClose(directory);
    return ENODEV;
}

// Reads the value file from its start, which clears its pending edge.
void nimboIsrClearValue(int fd)
{
    std::array<char_t, nimboIsrValueReadSize> text{};
    NimboOsLseek(fd, 0, SEEK_SET);
    NimboOsRead(fd, text.data(), text.size());
}

bool nimboIsrOnOwnThread(const NimboIsrGpio_t* pEntry)
{
    return pEntry->pThread != nullptr && pthread_equal(*pEntry->pThread, pthread_self()) != 0;
}

void nimboIsrCallHandler(NimboIsrGpio_t* pEntry, uint_t state)
{
    NimboIsrGpioCtrl_t* const pTable = pEntry->pTable;
    pVoidFuncUnspec_t pFunction = nullptr;
    {
        std::lock_guard lock(pTable->handlerLock);
        pFunction = pEntry->pFunction;
        pEntry->callingFlg = pFunction != nullptr ? 1 : 0;
    }
    if (pFunction == nullptr)
    {
        return;
    }
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    reinterpret_cast<NimboIsrFunc_t>(pFunction)(pEntry, state);
    pthread_setcancelstate(cancelState, nullptr);
    std::lock_guard lock(pTable->handlerLock);
    pEntry->callingFlg = 0;
    pTable->handlerIdle.notify_all();
}

void* nimboIsrGpioThread(void* pThreadData)
{
    auto* const pEntry = static_cast<NimboIsrGpio_t*>(pThreadData);
    const int fd = pEntry->handle;
    for (;;)
    {
        // A stop lands here too, not only in a poll that waits: a handler
        // that raises the next edge itself keeps the poll from ever waiting.
        pthread_testcancel();
        pollfd event = {fd, POLLPRI | POLLERR, 0};
        const int ready = NimboOsPoll(&event, 1, pEntry->timeout.load(std::memory_order_relaxed));
        const int pollError = errno;
        bool_t highFlg = 0;
        NimboGpioGetPinValue(pEntry->pGpio, static_cast<NimboGpioPin_t>(pEntry->gpioPin), &highFlg);
        if (ready < 0)
        {
            if (pollError == EINTR)
            {
                continue;
            }
            return nullptr;  // a file that cannot be polled would make the loop spin
        }
        nimboIsrClearValue(fd);
        const uint_t state = ready == 0     ? NIMBO_ISR_STATE_TIMEOUT
                             : highFlg != 0 ? NIMBO_ISR_STATE_HIGH
                                            : NIMBO_ISR_STATE_LOW;
        nimboIsrCallHandler(pEntry, state);
    }
}

// Opens the pin's value file and starts its thread: 0 or the error.
int_t nimboIsrGpioStartThread(NimboIsrGpio_t* pEntry)
{
    std::array<char_t, 64> path{};
    nimboIsrPinPath(pEntry, "value", path);
    pEntry->handle = nimboIsrOpen(path.data(), O_RDONLY);
    if (pEntry->handle < 0)
    {
        return errno;
    }
    // An edge from before the call is none of the handler's business; one
    // after it returns stays pending until the thread looks, so a caller may
    // act on the pin's source (clear a board's latched request) at once.
    pollfd pending = {pEntry->handle, POLLPRI | POLLERR, 0};
    NimboOsPoll(&pending, 1, 0);
    nimboIsrClearValue(pEntry->handle);
    auto* const pThread = new (std::nothrow) pthread_t{};
    pthread_attr_t attributes;
    int_t error = pThread == nullptr ? ENOMEM : pthread_attr_init(&attributes);
    if (error == 0)
    {
        error = pthread_attr_setstacksize(&attributes, nimboIsrStackSize);
        if (error == 0)
        {
            error = pthread_create(pThread, &attributes, nimboIsrGpioThread, pEntry);
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0)
    {
        delete pThread;
        NimboOsClose(pEntry->handle);
        pEntry->handle = -1;
        return error;
    }
    pEntry->pThread = pThread;
    return 0;
}

// Stops the thread of another pin, waiting for a handler call in progress,
// and closes the value file.
void nimboIsrGpioStopThread(NimboIsrGpio_t* pEntry)
{
    if (pEntry->pThread != nullptr)
    {
        pthread_cancel(*pEntry->pThread);
        pthread_join(*pEntry->pThread, nullptr);
        delete pEntry->pThread;
        pEntry->pThread = nullptr;
    }
    if (pEntry->handle >= 0)
    {
        NimboOsClose(pEntry->handle);
        pEntry->handle = -1;
    }
}

// The calling thread is the entry's: it lets go of the entry and ends. Nobody
// joins it, so what it changed is published by its last release of the
// table's lock, which every later call takes first.
[[noreturn]] void nimboIsrGpioEndOwnThread(NimboIsrGpio_t* pEntry)
{
    {
        // The table may be gone as soon as the lock is released.
        NimboIsrGpioCtrl_t* const pTable = pEntry->pTable;
        std::lock_guard lock(pTable->handlerLock);
        pEntry->callingFlg = 0;
        delete pEntry->pThread;
        pEntry->pThread = nullptr;
        pTable->handlerIdle.notify_all();
    }
    pthread_detach(pthread_self());
    pthread_exit(nullptr);
}

// Sees what a handler that ended its own thread changed (see above).
void nimboIsrSync(NimboIsrGpioCtrl_t* pCtrl) { std::lock_guard lock(pCtrl->handlerLock); }

// Everything of a removal but ending the caller's own thread: stops the
// pin's thread, closes the value file, unexports the pin. 0, the error of
// opening unexport, or ENOENT for a short write.
int_t nimboIsrGpioRelease(NimboIsrGpio_t* pEntry)
{
    if (nimboIsrOnOwnThread(pEntry))
    {
        NimboOsClose(pEntry->handle);
        pEntry->handle = -1;
    }
    else
    {
        nimboIsrGpioStopThread(pEntry);
    }
    {
        std::lock_guard lock(pEntry->pTable->handlerLock);
        pEntry->pFunction = nullptr;
    }
    if (pEntry->configuredFlg == 0)
    {
        return 0;
    }
    const int_t result = nimboIsrWriteNumber("unexport", pEntry->sysfsPin, true);
    if (result == 0)
    {
        pEntry->configuredFlg = 0;
    }
    return result;
}

// Exports the pin and makes it an input.
int_t nimboIsrGpioConfigure(NimboIsrGpio_t* pEntry, NimboGpioCtrl_t* pGpio, int_t gpioPin)
{
    if (pGpio == nullptr || pGpio->configuredFlg != 1)
    {
        return ENOENT;
    }
    int_t base = 0;
    if (const int_t error = nimboIsrChipBase(pGpio, &base); error != 0)
    {
        return error;
    }
    pEntry->gpioPin = gpioPin;
    pEntry->sysfsPin = base + gpioPin;
    // A pin that is exported already (EBUSY) is used as it is.
    if (const int_t error = nimboIsrWriteNumber("export", pEntry->sysfsPin, false); error != 0)
    {
        return error;
    }
    std::array<char_t, 64> path{};
    nimboIsrPinPath(pEntry, "direction", path);
    if (const int_t error = nimboIsrWriteFile(path.data(), "in\n", true); error != 0)
    {
        // Only a configured pin is unexported later: this one is not left exported.
        nimboIsrWriteNumber("unexport", pEntry->sysfsPin, false);
        return error;
    }
    pEntry->timeout.store(-1, std::memory_order_relaxed);
    pEntry->edge = NIMBO_ISR_NONE;
    pEntry->pGpio = pGpio;
    pEntry->configuredFlg = 1;
    return 0;
}
}  // namespace

int_t NimboIsrGpioConstruct(NimboIsrGpioCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->configuredFlg == 1)
    {
        return 0;
    }
    for (NimboIsrGpio_t& entry : pCtrl->gpioIsr)
    {
        entry.configuredFlg = 0;
        entry.handle = -1;
        entry.gpioPin = -1;
        entry.sysfsPin = -1;
        entry.timeout.store(-1, std::memory_order_relaxed);
        entry.pArg = nullptr;
        entry.edge = NIMBO_ISR_NONE;
        entry.pThread = nullptr;
        entry.pFunction = nullptr;
        entry.pGpio = nullptr;
        entry.callingFlg = 0;
        entry.pTable = pCtrl;
    }
    pCtrl->configuredFlg = 1;
    return 0;
}

int_t NimboIsrGpioDestroy(NimboIsrGpioCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return 0;
    }
    nimboIsrSync(pCtrl);
    if (pCtrl->configuredFlg != 1)
    {
        return 0;
    }
    NimboIsrGpio_t* pOwnEntry = nullptr;
    for (NimboIsrGpio_t& entry : pCtrl->gpioIsr)
    {
        if (nimboIsrOnOwnThread(&entry))
        {
            pOwnEntry = &entry;
        }
        nimboIsrGpioRelease(&entry);
    }
    pCtrl->configuredFlg = 0;
    if (pOwnEntry != nullptr)
    {
        nimboIsrGpioEndOwnThread(pOwnEntry);
    }
    return 0;
}

int_t NimboIsrGpioSetHandler(NimboIsrGpioCtrl_t* pCtrl, NimboGpioCtrl_t* pGpio, int_t gpioPin, NimboIsrEdge_t edge,
                             int_t timeout, const void* pFunction, void* pArg)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    nimboIsrSync(pCtrl);
    if (pCtrl->configuredFlg != 1)
    {
        return EIO;
    }
    if (gpioPin < 0 || gpioPin >= static_cast<int_t>(NIMBO_GPIO_PIN_MAX))
    {
        return EINVAL;
    }
    NimboIsrGpio_t* const pEntry = &pCtrl->gpioIsr[gpioPin];
    const bool ownFlg = nimboIsrOnOwnThread(pEntry);
    if (pFunction == nullptr)
    {
        const int_t result = nimboIsrGpioRelease(pEntry);
        if (ownFlg)
        {
            nimboIsrGpioEndOwnThread(pEntry);
        }
        return result;
    }
    if (edge < NIMBO_ISR_RISE || edge >= NIMBO_ISR_EDGE_MAX)
    {
        return EINVAL;
    }
    if (pEntry->configuredFlg == 0)
    {
        if (const int_t error = nimboIsrGpioConfigure(pEntry, pGpio, gpioPin); error != 0)
        {
            return error;
        }
    }

    bool restartFlg = false;
    if (edge != pEntry->edge)
    {
        std::array<char_t, 64> path{};
        nimboIsrPinPath(pEntry, "edge", path);
        if (const int_t error = nimboIsrWriteFile(path.data(), nimboIsrEdgeTexts[static_cast<size_t>(edge)], true);
            error != 0)
        {
            return error;
        }
        pEntry->edge = edge;
        restartFlg = true;
    }
    const int_t waitMs = timeout > 0 ? timeout : -1;
    if (waitMs != pEntry->timeout.load(std::memory_order_relaxed))
    {
        pEntry->timeout.store(waitMs, std::memory_order_relaxed);
        restartFlg = true;
    }
    // From its own handler the thread goes on: the new edge is the kernel's
    // at once, the new time-out the thread's from its next wait.
    if (restartFlg && !ownFlg)
    {
        nimboIsrGpioStopThread(pEntry);
    }
    {
        std::unique_lock lock(pCtrl->handlerLock);
        pCtrl->handlerIdle.wait(lock, [&] { return pEntry->callingFlg == 0 || ownFlg; });
        pEntry->pArg = pArg;
        pEntry->pFunction = reinterpret_cast<pVoidFuncUnspec_t>(const_cast<void*>(pFunction));
    }
    return pEntry->pThread == nullptr ? nimboIsrGpioStartThread(pEntry) : 0;
}
