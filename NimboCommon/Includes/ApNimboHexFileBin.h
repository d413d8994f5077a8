// Reads a microcontroller firmware file in Intel HEX text into a caller's
// buffer, one address window per pass, and finds its information comment line.
// HEX files are ordinary files: they are read with the C library, not through
// the board library's seam.
#pragma once

#include "NimboDataTypes.h"

typedef enum : uint_t
{
    HFT_INTEL = 0,
    HFT_MAX = 1,
} NimboHexFileType_t;

// What the last record read was.
typedef enum : uint_t
{
    HFRT_DATA = 0,
    HFRT_ADDR = 1,
    HFRT_START = 2,  // never produced
    HFRT_LAST = 3,
    HFRT_MAX = 4,
} NimboHexFileRecordType_t;

// The most data bytes one record can hold (its count is one byte).
constexpr uint_t AP_NIMBO_HEX_DATA_MAX = 255;
// A record's text after its colon and count: address, type, data and checksum digits.
constexpr uint_t AP_NIMBO_HEX_TEXT_MAX = (AP_NIMBO_HEX_DATA_MAX + 4) * 2;
// The information line's text, NUL included.
constexpr uint_t AP_NIMBO_HEX_INFO_SIZE = 80;
// The file is read through this many bytes at a time, never one system call per character.
constexpr uint_t AP_NIMBO_HEX_READ_SIZE = 4096;

// One open HEX file; owned by the caller, usually a static.
typedef struct
{
    char_t cBuffer[AP_NIMBO_HEX_TEXT_MAX];    // the current record's text after its colon
    char_t iBuffer[AP_NIMBO_HEX_INFO_SIZE];   // the information line after its semicolon
    uint8_t bBuffer[AP_NIMBO_HEX_DATA_MAX];   // the current record's data bytes
    uint8_t* pData;                           // where the current record's data lie
    int_t hFile;                              // -1 when no file is open
    uint_t bytesToXfer;     // after a record: its bytes in the window; after GetData: bytes placed
    uint_t currentAddress;  // after a data record: the address of its first byte in the window
    uint_t firstAddress;    // lowest address placed by the last GetData
    uint_t lastAddress;     // highest address placed (inclusive) by the last GetData
    NimboHexFileRecordType_t recordType;
    NimboHexFileType_t fileFormat;
    // Set by the last segment (type 2) or linear (type 4) address record; added
    // to every data record's address.
    uint_t baseAddress;
    // Bytes read from the file and not yet taken: readBuffer[readNext] up to
    // readBuffer[readCount]. Every call hands back what it leaves unread, so the
    // descriptor's position is the one a reader of single characters would have.
    char_t readBuffer[AP_NIMBO_HEX_READ_SIZE];
    uint_t readNext;
    uint_t readCount;
} NimboHexFileConvert_t;

// Every call returns 0 or an errno value (EIO for a null record).
int_t ApNimboHexFileBinConstruct(NimboHexFileConvert_t* pCtrl);
// Opens pFilename, or else "./Nimbo/NimboFirmware/<pFilename>", read-only at its start.
int_t ApNimboHexFileBinOpenFile(NimboHexFileConvert_t* pCtrl, const char_t* pFilename);
// Places the bytes of the records up to the end record whose addresses lie in
// loAddress..hiAddress at pData[address - loAddress], below offset maxSize;
// bytes no record gives are left as they were. The file position is restored.
int_t ApNimboHexFileBinGetData(NimboHexFileConvert_t* pCtrl, uint8_t* pData, uint_t loAddress, uint_t hiAddress,
                               uint_t maxSize);
// Finds the comment line ";Nimbo..." (any case) from the start of the file; its text is in iBuffer.
int_t ApNimboHexFileBinGetInformation(NimboHexFileConvert_t* pCtrl);
int_t ApNimboHexFileBinCloseFile(NimboHexFileConvert_t* pCtrl);
int_t ApNimboHexFileBinDestroy(NimboHexFileConvert_t* pCtrl);
