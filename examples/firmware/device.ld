/* Memory map of the example device and the sections and symbols that fwpost
   reads: programmable memories, bootloader metadata, application signature,
   both table-of-contents copies, checksum and metadata.
   The addresses fit the MPS2 AN505 board, so the image runs in QEMU
   (mps2-an505): flash is its SSRAM at 0x10000000, RAM its SSRAM at 0x38000000,
   and the checksum and metadata blocks, which a product keeps in the device's
   regions at 0x90300000 and 0x90500000, sit at 0x10300000 and 0x10500000 where
   the board has memory, outside the checksummed window 0x10000000..0x100FFFFF. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH      (rx)  : ORIGIN = 0x10000000, LENGTH = 0x1000
  BOOTMETA   (r)   : ORIGIN = 0x10001000, LENGTH = 0x200
  SIGNATURE  (r)   : ORIGIN = 0x10001200, LENGTH = 0x200
  TOC        (r)   : ORIGIN = 0x10001400, LENGTH = 0x200
  RTOC       (r)   : ORIGIN = 0x10001600, LENGTH = 0x200
  RAM        (rwx) : ORIGIN = 0x38000000, LENGTH = 0x8000
  CHECKSUM   (r)   : ORIGIN = 0x10300000, LENGTH = 0x100000
  META       (r)   : ORIGIN = 0x10500000, LENGTH = 0x100000
}

/* Programmable memory 0: main flash, written in 512-byte rows. */
__kv_memory_0_start    = 0x10000000;
__kv_memory_0_length   = 0x00100000;
__kv_memory_0_row_size = 0x200;

/* Identity of the application in patch files. */
__kv_app_id            = 0x01;
__kv_product_id        = 0x4B560042;
__kv_checksum_type     = 0x01;

/* The signature covers code, data image and bootloader metadata: everything
   from the start of flash up to the signature itself. */
__kv_app_verify_start  = ORIGIN(FLASH);
__kv_app_verify_length = ORIGIN(SIGNATURE) - ORIGIN(FLASH);
__stack_top            = ORIGIN(RAM) + LENGTH(RAM);

/* One segment per region, so every block keeps its own load address. */
PHDRS
{
  text      PT_LOAD;
  data      PT_LOAD;
  bss       PT_LOAD;
  bootmeta  PT_LOAD;
  signature PT_LOAD;
  toc       PT_LOAD;
  rtoc      PT_LOAD;
  checksum  PT_LOAD;
  meta      PT_LOAD;
}

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH :text
  .text : { *(.text .text.*) } > FLASH :text
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > FLASH :text
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH :text

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT> FLASH :data
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM :bss

  .kv_boot_metadata : { KEEP(*(.kv_boot_metadata)) } > BOOTMETA :bootmeta
  __kv_boot_metadata_addr   = ADDR(.kv_boot_metadata);
  __kv_boot_metadata_length = SIZEOF(.kv_boot_metadata);

  .kv_app_signature : { KEEP(*(.kv_app_signature)) } > SIGNATURE :signature
  .kv_toc_part2 : { KEEP(*(.kv_toc_part2)) } > TOC :toc
  .kv_rtoc_part2 : { KEEP(*(.kv_rtoc_part2)) } > RTOC :rtoc

  .kvchecksum : { KEEP(*(.kvchecksum)) } > CHECKSUM :checksum
  .kvmeta : { KEEP(*(.kvmeta)) } > META :meta

  /* Where the start-up check finds each block, and its whole size. */
  __kv_app_signature_start = ADDR(.kv_app_signature);
  __kv_app_signature_size  = SIZEOF(.kv_app_signature);
  __kv_toc_part2_start     = ADDR(.kv_toc_part2);
  __kv_toc_part2_size      = SIZEOF(.kv_toc_part2);
  __kv_rtoc_part2_start    = ADDR(.kv_rtoc_part2);
  __kv_rtoc_part2_size     = SIZEOF(.kv_rtoc_part2);
  __kvchecksum_start       = ADDR(.kvchecksum);
  __kvchecksum_size        = SIZEOF(.kvchecksum);
  __kvmeta_start           = ADDR(.kvmeta);
  __kvmeta_size            = SIZEOF(.kvmeta);

  /DISCARD/ : { *(.ARM.extab*) }
}
