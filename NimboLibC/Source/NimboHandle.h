// The life of a control record that holds one descriptor (its `handle`,
// -1 when closed) and a `constructedFlg`: the serial ports', the CAN
// sockets' and the SPI devices'. A record that was never constructed holds
// nothing, whatever its handle says (a zeroed record's 0 is standard input).
#pragma once

#include <cerrno>

#include "NimboDataTypes.h"
#include "NimboOs.h"

template <typename Ctrl>
bool nimboHandleIsOpen(const Ctrl* pCtrl)
{
    return pCtrl != nullptr && pCtrl->constructedFlg == 1 && pCtrl->handle >= 0;
}

// Closes the descriptor if there is one; the handle is -1 afterwards
// whatever the outcome. 0 or the errno of the close.
template <typename Ctrl>
int_t nimboHandleRelease(Ctrl* pCtrl)
{
    return NimboOsCloseHandle(&pCtrl->handle);
}

// A failed step of an open: the descriptor is closed again and the step's
// error passed on.
template <typename Ctrl>
int_t nimboHandleAbandon(Ctrl* pCtrl, int_t error)
{
    nimboHandleRelease(pCtrl);
    return error;
}

// EIO for no record; a descriptor left open is closed.
template <typename Ctrl>
int_t nimboHandleConstruct(Ctrl* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (nimboHandleIsOpen(pCtrl))
    {
        nimboHandleRelease(pCtrl);
    }
    pCtrl->handle = -1;
    pCtrl->constructedFlg = 1;
    return 0;
}

// EIO for no record; 0 for one that is not open.
template <typename Ctrl>
int_t nimboHandleClose(Ctrl* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    return nimboHandleIsOpen(pCtrl) ? nimboHandleRelease(pCtrl) : 0;
}

// EIO for no record or one not constructed; closes an open descriptor.
template <typename Ctrl>
int_t nimboHandleDestroy(Ctrl* pCtrl)
{
    if (pCtrl == nullptr || pCtrl->constructedFlg != 1)
    {
        return EIO;
    }
    const int_t error = nimboHandleRelease(pCtrl);
    pCtrl->constructedFlg = 0;
    return error;
}
