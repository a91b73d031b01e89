// Software-interrupt services and the IRQ entry.
//
// User-mode code cannot change its own interrupt mask bits; these services
// change them in the caller's saved status word, which the return from the
// software interrupt puts back.
#include "lpc214x.h"

#define SWI_IRQ_DIS 0
#define SWI_IRQ_EN 1
#define SWI_FIQ_DIS 2
#define SWI_FIQ_EN 3
#define SWI_GET_CPSR 4
#define SWI_IRQ_REST 5
#define SWI_FIQ_REST 6
#define MAX_SWI 6

        .syntax unified
        .arm
        .text

// ---- entries for C code: each issues its software interrupt --------------
        .global IntDisable, IntEnable, FiqDisable, FiqEnable
        .global IntGetCPSR, IntRestore, FiqRestore

        .type   IntDisable, %function
IntDisable:
        swi     SWI_IRQ_DIS
        bx      lr
        .type   IntEnable, %function
IntEnable:
        swi     SWI_IRQ_EN
        bx      lr
        .type   FiqDisable, %function
FiqDisable:
        swi     SWI_FIQ_DIS
        bx      lr
        .type   FiqEnable, %function
FiqEnable:
        swi     SWI_FIQ_EN
        bx      lr
        .type   IntGetCPSR, %function
IntGetCPSR:
        swi     SWI_GET_CPSR
        bx      lr
        .type   IntRestore, %function
IntRestore:
        swi     SWI_IRQ_REST
        bx      lr
        .type   FiqRestore, %function
FiqRestore:
        swi     SWI_FIQ_REST
        bx      lr

// ---- the dispatcher behind vector 0x08, entered in Supervisor mode ---------
        .global SoftwareInterrupt, SWI_HandlerMT, SWIOutOfRange
        .type   SoftwareInterrupt, %function
SoftwareInterrupt:
SWI_HandlerMT:
        stmfd   sp!, {r12, lr}
        mrs     r12, spsr
        tst     r12, #T_Bit
        ldrhne  r12, [lr, #-2]          // Thumb: low 8 bits of the halfword
        bicne   r12, r12, #0xFF00
        ldreq   r12, [lr, #-4]          // ARM: low 24 bits of the word
        biceq   r12, r12, #0xFF000000
        cmp     r12, #MAX_SWI
        ldrls   pc, [pc, r12, lsl #2]
        b       SWIOutOfRange
SWI_Table:
        .word   IRQDisable
        .word   IRQEnable
        .word   FIQDisable
        .word   FIQEnable
        .word   CPSRget
        .word   IRQRestore
        .word   FIQRestore

        .type   SWIOutOfRange, %function
SWIOutOfRange:
        b       SWIOutOfRange

// Each service leaves its result in r0 and returns with the changed status
// word: ldm with ^ and pc in the list copies SPSR into CPSR.
IRQDisable:
        mrs     r0, spsr
        orr     r12, r0, #I_Bit
        msr     spsr_c, r12
        ldmfd   sp!, {r12, pc}^

IRQEnable:
        mrs     r0, spsr
        bic     r12, r0, #I_Bit
        msr     spsr_c, r12
        ldmfd   sp!, {r12, pc}^

FIQDisable:
        mrs     r0, spsr
        orr     r12, r0, #F_Bit
        msr     spsr_c, r12
        and     r0, r0, #F_Bit
        ldmfd   sp!, {r12, pc}^

FIQEnable:
        mrs     r0, spsr
        bic     r12, r0, #F_Bit
        msr     spsr_c, r12
        and     r0, r0, #F_Bit
        ldmfd   sp!, {r12, pc}^

CPSRget:
        mrs     r0, spsr
        ldmfd   sp!, {r12, pc}^

IRQRestore:
        mrs     r12, spsr
        and     r0, r0, #I_Bit
        bic     r12, r12, #I_Bit
        orr     r12, r12, r0
        msr     spsr_c, r12
        ldmfd   sp!, {r12, pc}^

FIQRestore:
        mrs     r12, spsr
        and     r0, r0, #F_Bit
        bic     r12, r12, #F_Bit
        orr     r12, r12, r0
        msr     spsr_c, r12
        ldmfd   sp!, {r12, pc}^

// ---- IRQ entry behind vector 0x18, entered in IRQ mode ---------------------
// The handler named by VICVectAddr runs in Supervisor mode with interrupts
// unmasked, so it may itself be interrupted; it acknowledges its source.
        .global __IRQ_Wrapper
        .type   __IRQ_Wrapper, %function
__IRQ_Wrapper:
        sub     lr, lr, #4              // back to the interrupted instruction
        stmfd   sp!, {lr}
        mrs     lr, spsr
        stmfd   sp!, {lr}
        stmfd   sp!, {r0}
        ldr     r0, =VICVectAddr_ADDR
        ldr     r0, [r0]
        msr     CPSR_c, #Mode_SVC
        stmfd   sp!, {r1-r12, lr}
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r1-r12, lr}
        msr     CPSR_c, #(Mode_IRQ | I_Bit)
        ldmfd   sp!, {r0}
        ldmfd   sp!, {lr}
        msr     SPSR_cxsf, lr
        ldmfd   sp!, {pc}^
        .ltorg

        .end
