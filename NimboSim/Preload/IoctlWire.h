// An ioctl's argument on its way between a program and the rack that serves
// it (Wire.h's kIoctl). The program's side packs what the request reads,
// field by field; the server rebuilds the argument in its own layout, runs
// the kernel's ioctl on it and packs what the request writes back; the
// program's side copies that into the caller's memory. So a 32-bit program
// and a 64-bit server agree, and the buffers behind the pointers inside an
// argument (I2C_RDWR's messages, I2C_SMBUS's data, SPI_IOC_MESSAGE's
// transfers) travel as the bytes they point at.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "Wire.h"

namespace nimborack::ioctlwire
{

// The program's side: what the server needs to run request with arg (the
// caller's pointer, or the value itself for requests that take a value).
// 0, or a negated errno (-EFAULT: a pointer the request needs is null;
// buffers longer than the wire holds: the kernel's own refusal of them,
// -EINVAL for I2C_RDWR and -EMSGSIZE for SPI_IOC_MESSAGE).
// A request the wire does not know travels as its value, so the rack's
// kernel refuses it as it would any unknown request.
int packCall(unsigned long request, const void* arg, wire::Bytes& out);

// The server's side: rebuilds the argument from packed, calls run with it
// (the kernel's ioctl: its result or a negated errno) and packs what the
// request gives back into out (nothing when run fails). Its result is
// run's, or -EINVAL when packed is not what packCall makes of request.
int serveCall(unsigned long request, std::span<const std::byte> packed, const std::function<int(void* arg)>& run,
              wire::Bytes& out);

// The program's side, after a call that succeeded: copies what serveCall
// packed into the caller's memory. 0, or -EIO when answer is not what
// serveCall makes of request.
int unpackAnswer(unsigned long request, void* arg, std::span<const std::byte> answer);

}  // namespace nimborack::ioctlwire
