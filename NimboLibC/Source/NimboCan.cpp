/*
 * Sends and receives CAN frames through a raw SocketCAN socket. Opening binds the socket to one
 * interface or to all of them; each read or write then sets its own time-out on the socket and
 * moves one whole frame. The kernel packs the identifier and the frame flags into one word, which
 * is split into message fields on reading and put together again on writing.
 */
#include "NimboCan.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NimboHandle.h"
#include "NimboOs.h"

static_assert(sizeof(NimboCanMsg_t) == 16, "flags and length share the first word");

namespace
{
// The socket's receive or send time-out; 0 ms is no limit, as for the kernel.
int_t nimboCanSetTimeout(int fd, int option, int32_t timeoutMs)
{
    timeval timeout{};
    // 2500 ms becomes 2 s and 500000 us; tv_usec has to stay below one million.
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    return NimboOsSetsockopt(fd, SOL_SOCKET, option, &timeout, sizeof(timeout)) < 0 ? errno : 0;
}
}  // namespace

int_t NimboCanConstruct(NimboCanCtrl_t* pCtrl) { return nimboHandleConstruct(pCtrl); }

int_t NimboCanOpen(NimboCanCtrl_t* pCtrl, int_t interface)
{
    if (pCtrl == nullptr || pCtrl->constructedFlg != 1)
    {
        return EIO;
    }
    // Reopening must not leak the socket of the earlier open.
    nimboHandleRelease(pCtrl);
    const int fd = NimboOsSocket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0)
    {
        return errno;
    }
    // Stored before the steps that can fail, because nimboHandleAbandon is given the record and
    // not the descriptor.
    pCtrl->handle = fd;
    pCtrl->interface = interface;

    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = 0;  // every CAN interface
    // A negative interface keeps index 0. For 1 the kernel is asked for the index of "can1", which
    // need not be 1.
    if (interface >= 0)
    {
        char_t name[32];
        std::snprintf(name, sizeof(name), "can%u", static_cast<uint_t>(interface));
        ifreq request{};
        // "can" and at most ten digits: the name always fits, terminated.
        std::memcpy(request.ifr_name, name, strnlen(name, sizeof(request.ifr_name) - 1));
        if (NimboOsIoctl(fd, SIOCGIFINDEX, &request) < 0)
        {
            // errno is read as an argument, before the clean-up call can change it.
            return nimboHandleAbandon(pCtrl, errno);
        }
        address.can_ifindex = request.ifr_ifindex;
    }
    if (NimboOsBind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0)
    {
        return nimboHandleAbandon(pCtrl, errno);
    }
    return 0;
}

int_t NimboCanClose(NimboCanCtrl_t* pCtrl) { return nimboHandleClose(pCtrl); }

int_t NimboCanDestroy(NimboCanCtrl_t* pCtrl) { return nimboHandleDestroy(pCtrl); }

int_t NimboCanRead(const NimboCanCtrl_t* pCtrl, NimboCanMsg_t* pMsg, int32_t timeoutMs)
{
    // This check returns a negative value while the later failures are positive, so compare the
    // result with 0 and not by sign.
    if (!nimboHandleIsOpen(pCtrl) || pMsg == nullptr)
    {
        return -EINVAL;
    }
    if (const int_t error = nimboCanSetTimeout(pCtrl->handle, SO_RCVTIMEO, timeoutMs); error != 0)
    {
        return error;
    }
    can_frame frame{};
    const ssize_t count = NimboOsRead(pCtrl->handle, &frame, sizeof(frame));
    if (count < 0)
    {
        return errno;
    }
    if (count != static_cast<ssize_t>(sizeof(frame)))
    {
        return EIO;  // not a whole frame
    }
    const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
    pMsg->errorFlg = (frame.can_id & CAN_ERR_FLAG) != 0 ? 1 : 0;
    pMsg->rtrFlg = (frame.can_id & CAN_RTR_FLAG) != 0 ? 1 : 0;
    pMsg->xtdFlg = extended ? 1 : 0;
    // The mask strips the flag bits and keeps 29 or 11 identifier bits: 0x80000123 is an extended
    // frame with identifier 0x123.
    pMsg->identifier = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    // The limit bounds the copy below. Bytes of data8 beyond the length keep what the caller had
    // there.
    pMsg->length = std::min<uint8_t>(frame.len, NIMBO_CAN_DATA_MAX);
    std::memcpy(pMsg->data8, frame.data, pMsg->length);
    return 0;
}

int_t NimboCanWrite(const NimboCanCtrl_t* pCtrl, const NimboCanMsg_t* pMsg, int32_t timeoutMs)
{
    if (!nimboHandleIsOpen(pCtrl) || pMsg == nullptr)
    {
        return -EINVAL;
    }
    // Must precede the copy into frame.data, which has room for eight bytes.
    if (pMsg->length > NIMBO_CAN_DATA_MAX)
    {
        return EINVAL;
    }
    if (const int_t error = nimboCanSetTimeout(pCtrl->handle, SO_SNDTIMEO, timeoutMs); error != 0)
    {
        return error;
    }
    can_frame frame{};
    // Masking keeps stray high bits of the identifier from acting as flags. Identifier 0x123 with
    // xtdFlg set gives 0x80000123.
    frame.can_id = (pMsg->identifier & CAN_EFF_MASK) | (pMsg->errorFlg != 0 ? CAN_ERR_FLAG : 0U) |
                   (pMsg->rtrFlg != 0 ? CAN_RTR_FLAG : 0U) | (pMsg->xtdFlg != 0 ? CAN_EFF_FLAG : 0U);
    frame.len = pMsg->length;
    std::memcpy(frame.data, pMsg->data8, pMsg->length);
    const ssize_t written = NimboOsWrite(pCtrl->handle, &frame, sizeof(frame));
    if (written < 0)
    {
        return errno;
    }
    return written == static_cast<ssize_t>(sizeof(frame)) ? 0 : EIO;
}
