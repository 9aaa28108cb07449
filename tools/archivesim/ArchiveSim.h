// The simulated archive file system: answers the archive's control codes for the volumes
// that TAVRENN_DRIVES maps, from the state kept in each volume's hidden ".tavrenn/" folder.
#pragma once
#include <cstdint>

#define TAVSIM_API __attribute__((visibility("default")))

extern "C" {
// Answers an archive-service code (0x93000-0x9319F) from the simulated volumes, as the archive
// service does. Returns 0 or a Windows error code; *returned receives the bytes written to out.
TAVSIM_API uint32_t SimArchiveServiceControl(uint32_t code, const void* in, uint32_t inLen, void* out,
                                             uint32_t outLen, uint32_t* returned);
}
