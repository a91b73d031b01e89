// Exception vectors and reset handler of the LPC214x firmware.
//
// The reset handler runs in Supervisor mode, ARM state, interrupts masked:
// clocks, the memory accelerator, one stack per processor mode, the copy of
// initialised data, the clearing of bss, the constructor list, and then an
// interworking branch into main (Thumb), in User mode.
#include "lpc214x.h"

// stack sizes, from Top_Stack downward in this order
#define UND_Stack_Size 128
#define ABT_Stack_Size 128
#define FIQ_Stack_Size 128
#define IRQ_Stack_Size 512
#define SVC_Stack_Size 128
#define USR_Stack_Size 2048

#define VPBDIV_Val VPBDIV_QUARTER /* pclk = cclk / 4 until Initialize */
#define PLLCFG_Val (PLLCFG_MSEL(5 - 1) | PLLCFG_PSEL(1)) /* x5, /2: 60 MHz from the 12 MHz crystal */
#define MAMTIM_Val 4 /* clocks a flash fetch */
#define MAMCR_Val MAMCR_FULL

        .syntax unified
        .arm

        .section .vectors, "ax", %progbits
        .global Startup
Startup:
Vectors:
        ldr     pc, Reset_Addr
        ldr     pc, Undef_Addr
        ldr     pc, SWI_Addr
        ldr     pc, PAbt_Addr
        ldr     pc, DAbt_Addr
        nop                             // the boot loader's checksum goes here
        ldr     pc, IRQ_Addr
        ldr     pc, FIQ_Addr

Reset_Addr:     .word   Reset_Handler
Undef_Addr:     .word   Undef_Handler
SWI_Addr:       .word   SoftwareInterrupt
PAbt_Addr:      .word   PAbt_Handler
DAbt_Addr:      .word   DAbt_Handler
                .word   0
IRQ_Addr:       .word   __IRQ_Wrapper
FIQ_Addr:       .word   FIQ_Handler

        .global Undef_Handler, PAbt_Handler, DAbt_Handler, FIQ_Handler
        .type   Undef_Handler, %function
Undef_Handler:  b       Undef_Handler
        .type   PAbt_Handler, %function
PAbt_Handler:   b       PAbt_Handler
        .type   DAbt_Handler, %function
DAbt_Handler:   b       DAbt_Handler
        .type   FIQ_Handler, %function
FIQ_Handler:    b       FIQ_Handler

        // Empty, and last among the code in flash (the linker script): the
        // linker puts its interworking stubs after it, in the order of a hash
        // of names that carry this section's number in the link. That number,
        // and so the image, is the same with and without debug information
        // while this object is linked first and this section comes before
        // its debug sections.
        .section .veneers, "ax", %progbits

        .text
        .global Reset_Handler, __startup
        .type   Reset_Handler, %function
Reset_Handler:
__startup:
        // clocks: VPB divider, then the PLL through its feed sequence
        ldr     r0, =VPBDIV_ADDR
        mov     r1, #VPBDIV_Val
        str     r1, [r0]

        ldr     r0, =PLLCON_ADDR
        mov     r1, #PLLFEED_FIRST
        mov     r2, #PLLFEED_SECOND
        mov     r3, #PLLCFG_Val
        str     r3, [r0, #PLLCFG_ADDR - PLLCON_ADDR]
        mov     r3, #PLLCON_PLLE
        str     r3, [r0]
        str     r1, [r0, #PLLFEED_ADDR - PLLCON_ADDR]
        str     r2, [r0, #PLLFEED_ADDR - PLLCON_ADDR]
1:      ldr     r3, [r0, #PLLSTAT_ADDR - PLLCON_ADDR]
        tst     r3, #PLLSTAT_PLOCK
        beq     1b
        mov     r3, #(PLLCON_PLLE | PLLCON_PLLC)
        str     r3, [r0]
        str     r1, [r0, #PLLFEED_ADDR - PLLCON_ADDR]
        str     r2, [r0, #PLLFEED_ADDR - PLLCON_ADDR]

        // memory accelerator: fetch timing first, then on
        ldr     r0, =MAMCR_ADDR
        mov     r1, #MAMTIM_Val
        str     r1, [r0, #MAMTIM_ADDR - MAMCR_ADDR]
        mov     r1, #MAMCR_Val
        str     r1, [r0]

        // one stack per mode, from Top_Stack down
        ldr     r0, =Top_Stack
        msr     CPSR_c, #(Mode_UND | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #UND_Stack_Size
        msr     CPSR_c, #(Mode_ABT | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #ABT_Stack_Size
        msr     CPSR_c, #(Mode_FIQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #FIQ_Stack_Size
        msr     CPSR_c, #(Mode_IRQ | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #IRQ_Stack_Size
        msr     CPSR_c, #(Mode_SVC | I_Bit | F_Bit)
        mov     sp, r0
        sub     r0, r0, #SVC_Stack_Size
        msr     CPSR_c, #Mode_USR
        mov     sp, r0

        // initialised data: copy their image from flash
        ldr     r1, =_etext
        ldr     r2, =_data
        ldr     r3, =_edata
        cmp     r2, r3
        beq     3f
2:      cmp     r2, r3
        ldrlo   r0, [r1], #4
        strlo   r0, [r2], #4
        blo     2b
3:
        // zero-initialised data
        mov     r0, #0
        ldr     r1, =__bss_start__
        ldr     r2, =__bss_end__
        cmp     r1, r2
        beq     5f
4:      cmp     r1, r2
        strlo   r0, [r1], #4
        blo     4b
5:
        // constructor list, in order (ARM or Thumb routines)
        ldr     r4, =__ctors_start__
        ldr     r5, =__ctors_end__
6:      cmp     r4, r5
        beq     7f
        ldr     r0, [r4], #4
        mov     lr, pc
        bx      r0
        b       6b
7:
        // main, in the state its address selects; it never returns
        ldr     r0, =main
        tst     r0, #1
        ldrne   lr, =__exit_THUMB
        ldreq   lr, =__exit_ARM
        bx      r0
        .size   Reset_Handler, . - Reset_Handler
        .ltorg

        .global __exit_ARM
        .type   __exit_ARM, %function
__exit_ARM:
        b       __exit_ARM

        .thumb
        .global __exit_THUMB
        .type   __exit_THUMB, %function
        .thumb_func
__exit_THUMB:
        b       __exit_THUMB

        .end
