/*
 * The compact formatter: sprintf and vsnprintf for images that carry no C library formatter.
 *
 * Conversions d, i, u, x, X, c and s behind a percent sign, the doubled percent sign, an optional zero
 * flag and a decimal minimum width; nothing else. No heap, no static data: every routine writes only
 * through the pointer it is given and returns how many characters it stored there.
 *
 * The routines build for the target and for the host. On the host (F4KIT_PRINTF_HOST defined) the three
 * standard names are given a prefix, so that a test program keeps the host C library's own formatter;
 * include this header after the system headers there.
 */
#ifndef F4KIT_PRINTF_H
#define F4KIT_PRINTF_H

#include <stdarg.h>
#include <stddef.h>

#ifdef F4KIT_PRINTF_HOST
#define vsnprintf f4kit_vsnprintf
#define vsprintf  f4kit_vsprintf
#define sprintf   f4kit_sprintf
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Stores `c` at `pStr`; always 1. */
int PutChar(char *pStr, char c);
/* Copies `pSource` without its NUL; the number of characters copied. No bound, no terminator. */
int PutString(char *pStr, const char *pSource);
/* Decimal, preceded by `fill` up to `width` characters (0 or less: no minimum); no terminator. */
int PutUnsignedInt(char *pStr, char fill, int width, unsigned int value);
/* As PutUnsignedInt; a minus sign stands directly before the first digit, after any fill. */
int PutSignedInt(char *pStr, char fill, int width, int value);
/* Hexadecimal, letters A-F when `maj` is non-zero, a-f otherwise. */
int PutHexa(char *pStr, char fill, int width, unsigned char maj, unsigned int value);

/* Formats into at most `length` characters including the terminating NUL; the length of the text, or -1
   at an unknown conversion (the text stored before it is then left unterminated). */
int vsnprintf(char *pStr, size_t length, const char *pFormat, va_list ap);
/* vsnprintf with the fixed limit of 100 characters. */
int vsprintf(char *pString, const char *pFormat, va_list ap);
int sprintf(char *pStr, const char *pFormat, ...);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_PRINTF_H */
