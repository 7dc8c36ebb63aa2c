/* Linker script for the resource libraries: the image holds the resource section and nothing else (no
   code, no import or export tables), so there is nothing in it that could run. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .rsrc __image_base__ + __section_alignment__ : { *(.rsrc) *(SORT(.rsrc$*)) }
  /DISCARD/ : { *(*) }
}
