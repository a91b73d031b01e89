// Small printf: digits are built right to left in a 12-byte buffer, every
// character goes straight to the output routine, nothing is buffered.
#include "rprintf.h"

#include <stdarg.h>
#include <stdint.h>

static rprintf_putc_t putcharfunc;

void rprintf_devopen(rprintf_putc_t put)
{
    putcharfunc = put;
}

static void myputchar(unsigned char c)
{
    if (c == '\n')
        putcharfunc('\r');
    putcharfunc(c);
}

void rprintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);

    for (;;) {
        char c = *format++;
        if (c == 0)
            break;
        if (c != '%') {
            myputchar((unsigned char)c);
            continue;
        }

        uint8_t base = 10;
        uint8_t issigned = 0;
        uint8_t islong = 0;
        char fill = 0;
        uint8_t width = 0;

        c = *format++;
        if (c == '0' || c == ' ') {
            fill = c;
            c = *format++;
            if (c >= '0' && c <= '9') {
                width = (uint8_t)(c - '0');
                c = *format++;
            }
        }
        if (c == 'l' || c == 'L') {
            islong = 1;
            c = *format++;
        }
        (void)islong; // int and long are one word on the chip
        // a format that stops inside a conversion ends the call there
        if (c == 0)
            break;

        uint32_t u_val;
        switch (c) {
        case 'c':
        case 'C':
            myputchar((unsigned char)va_arg(ap, int));
            continue;
        case 's':
        case 'S': {
            const char* s = va_arg(ap, const char*);
            while (*s)
                myputchar((unsigned char)*s++);
            continue;
        }
        case 'd':
        case 'D':
        case 'i':
        case 'I':
            issigned = 1;
            u_val = (uint32_t)va_arg(ap, int);
            break;
        case 'u':
        case 'U':
            u_val = va_arg(ap, unsigned int);
            break;
        case 'x':
        case 'X':
            base = 16;
            u_val = va_arg(ap, unsigned int);
            break;
        default:
            // unknown letter (and '%'): itself, fill and width dropped
            myputchar((unsigned char)c);
            continue;
        }

        if (issigned) {
            int32_t s_val = (int32_t)u_val;
            if (s_val < 0) {
                myputchar('-');
                u_val = 0u - u_val; // also right for the most negative value
            }
        }

        char scratch[12];
        char* p = &scratch[sizeof scratch - 1];
        *p = 0;
        do {
            uint8_t digit = (uint8_t)(u_val % base);
            *--p = (char)(digit > 9 ? 'A' + digit - 10 : '0' + digit);
            u_val /= base;
            if (width > 0)
                width--;
        } while (u_val != 0);
        while (width > 0) {
            *--p = fill;
            width--;
        }
        while (*p)
            myputchar((unsigned char)*p++);
    }

    va_end(ap);
}
