// The Pi's revision code, read from the kernel and decoded.
#pragma once

#include "NimboDataTypes.h"

typedef enum : uint32_t
{
    NIMBO_PI_MAKER_SONY = 0,
    NIMBO_PI_MAKER_EGOMAN = 1,
    NIMBO_PI_MAKER_EMBEST = 2,
    NIMBO_PI_MAKER_03 = 3,
    NIMBO_PI_MAKER_EMBEST1 = 4,
    NIMBO_PI_MAKER_MAX = 5,
} NimboPiMaker_t;

// The n-th name is the memory size of code n; the record stores the code.
typedef enum : uint32_t
{
    NIMBO_PIMS_256M = 256,
    NIMBO_PIMS_512M = 512,
    NIMBO_PIMS_1G = 1024,
    NIMBO_PIMS_2G = 2048,
    NIMBO_PIMS_4G = 4096,
    NIMBO_PIMS_05,
    NIMBO_PIMS_06,
    NIMBO_PIMS_07 = 0,
    NIMBO_PIMS_MAX = 8,
} NimboPiMemSize_t;

typedef enum : uint32_t
{
    NIMBO_PI_MODEL_A = 0,
    NIMBO_PI_MODEL_B = 1,
    NIMBO_PI_MODEL_AP = 2,
    NIMBO_PI_MODEL_BP = 3,
    NIMBO_PI_MODEL_2 = 4,
    NIMBO_PI_MODEL_ALPHA = 5,
    NIMBO_PI_MODEL_CM = 6,
    NIMBO_PI_MODEL_07 = 7,
    NIMBO_PI_MODEL_3B = 8,
    NIMBO_PI_MODEL_ZERO = 9,
    NIMBO_PI_MODEL_CM3 = 10,
    NIMBO_PI_MODEL_11 = 11,
    NIMBO_PI_MODEL_ZERO_W = 12,
    NIMBO_PI_MODEL_3BP = 13,
    NIMBO_PI_MODEL_3AP = 14,
    NIMBO_PI_MODEL_15 = 15,
    NIMBO_PI_MODEL_CM3P = 16,
    NIMBO_PI_MODEL_4B = 17,
    NIMBO_PI_MODEL_MAX = 18,
} NimboPiModel_t;

typedef struct
{
    bool_t validF;
    uint_t cpuInfoRevision;
    uint_t processor;
    uint_t revision;
    uint_t warranty;
    NimboPiMaker_t manufacture;
    NimboPiMemSize_t memSize;
    NimboPiModel_t model;
} NimboInfo_t;

// 0 when a Revision line was found (also for an old-style code), else ENOENT.
int_t NimboInfoRead(NimboInfo_t* pInfo);
