/* LPC2148: 512 KiB flash at 0, 32 KiB RAM at 0x40000000. */
/* The chip's boot loader keeps the top 32 bytes of RAM for its flash */
/* programming calls; nothing of ours may live there. */

MEMORY
{
    flash (rx) : ORIGIN = 0x00000000, LENGTH = 512K
    ram (rwx)  : ORIGIN = 0x40000000, LENGTH = 32K
}

__ram_reserved_top__ = 32;
__heap_limit__ = ORIGIN(ram) + LENGTH(ram) - __ram_reserved_top__;
__stack_area_size__ = 3072;

ENTRY(Reset_Handler)

SECTIONS
{
    .vectors :
    {
        KEEP(*(.vectors))
    } > flash

    .text :
    {
        *(.text .text.*)
        /* empty, from startup.S: the linker's interworking stubs follow it */
        KEEP(*(.veneers))
        *(.glue_7t) *(.glue_7) *(.vfp11_veneer) *(.v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __ctors_start__ = .;
        KEEP(*(.preinit_array))
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        KEEP(*(SORT(.ctors.*)))
        KEEP(*(.ctors))
        __ctors_end__ = .;
    } > flash

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > flash
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > flash

    . = ALIGN(4);
    _etext = .;

    .data : AT (_etext)
    {
        _data = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > ram

    .bss (NOLOAD) :
    {
        __bss_start__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > ram

    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        . += __stack_area_size__;
        Top_Stack = .;
    } > ram

    /* the heap grows up from here */
    end = Top_Stack;
    _end = end;

    ASSERT(end <= __heap_limit__, "RAM overflow: data, bss and stacks pass the usable RAM")

    .comment 0 : { *(.comment) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
}
