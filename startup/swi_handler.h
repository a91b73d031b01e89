// Interrupt-control services for User-mode code (software interrupts 0..6).
#ifndef VOBO_SWI_HANDLER_H
#define VOBO_SWI_HANDLER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t IntDisable(void);           // IRQ masked; the whole previous status word
uint32_t IntEnable(void);            // IRQ unmasked; the whole previous status word
uint32_t FiqDisable(void);           // FIQ masked; the previous FIQ bit (0 or 0x40)
uint32_t FiqEnable(void);            // FIQ unmasked; the previous FIQ bit
uint32_t IntGetCPSR(void);           // the caller's status word
uint32_t IntRestore(uint32_t value); // IRQ mask from bit 7 of value; value & 0x80
uint32_t FiqRestore(uint32_t value); // FIQ mask from bit 6 of value; value & 0x40

#ifdef __cplusplus
}
#endif

#endif
