/*
 * Device header for the STM32F405/407 (Cortex-M4F): interrupt numbers, register blocks, base addresses,
 * fixed handles and the shared library types. Register layouts and addresses follow the reference manual
 * (RM0090) and the Cortex-M4 core's system control space. Works from C and C++.
 */
#ifndef F4KIT_STM32F4XX_H
#define F4KIT_STM32F4XX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define F4KIT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define F4KIT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* An enumeration stored in one byte, the same in C and C++ (used for the fields of init records). */
#ifdef __cplusplus
#define F4KIT_ENUM8(name) enum name : uint8_t
#else
#define F4KIT_ENUM8(name) enum __attribute__((packed)) name
#endif

/* ---------------------------------------------------------------------------------------------------- */
/* Interrupt numbers: core exceptions are negative, device interrupts 0..81 are NVIC lines (slot 16 + n). */

typedef enum IRQn {
    NonMaskableInt_IRQn = -14,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,

    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Stream0_IRQn = 11,
    DMA1_Stream1_IRQn = 12,
    DMA1_Stream2_IRQn = 13,
    DMA1_Stream3_IRQn = 14,
    DMA1_Stream4_IRQn = 15,
    DMA1_Stream5_IRQn = 16,
    DMA1_Stream6_IRQn = 17,
    ADC_IRQn = 18,
    CAN1_TX_IRQn = 19,
    CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM9_IRQn = 24,
    TIM1_UP_TIM10_IRQn = 25,
    TIM1_TRG_COM_TIM11_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    OTG_FS_WKUP_IRQn = 42,
    TIM8_BRK_TIM12_IRQn = 43,
    TIM8_UP_TIM13_IRQn = 44,
    TIM8_TRG_COM_TIM14_IRQn = 45,
    TIM8_CC_IRQn = 46,
    DMA1_Stream7_IRQn = 47,
    FSMC_IRQn = 48,
    SDIO_IRQn = 49,
    TIM5_IRQn = 50,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Stream0_IRQn = 56,
    DMA2_Stream1_IRQn = 57,
    DMA2_Stream2_IRQn = 58,
    DMA2_Stream3_IRQn = 59,
    DMA2_Stream4_IRQn = 60,
    ETH_IRQn = 61,
    ETH_WKUP_IRQn = 62,
    CAN2_TX_IRQn = 63,
    CAN2_RX0_IRQn = 64,
    CAN2_RX1_IRQn = 65,
    CAN2_SCE_IRQn = 66,
    OTG_FS_IRQn = 67,
    DMA2_Stream5_IRQn = 68,
    DMA2_Stream6_IRQn = 69,
    DMA2_Stream7_IRQn = 70,
    USART6_IRQn = 71,
    I2C3_EV_IRQn = 72,
    I2C3_ER_IRQn = 73,
    OTG_HS_EP1_OUT_IRQn = 74,
    OTG_HS_EP1_IN_IRQn = 75,
    OTG_HS_WKUP_IRQn = 76,
    OTG_HS_IRQn = 77,
    DCMI_IRQn = 78,
    CRYP_IRQn = 79,
    HASH_RNG_IRQn = 80,
    FPU_IRQn = 81
} IRQn_Type;

#define F4KIT_DEVICE_IRQ_COUNT 82

/* ---------------------------------------------------------------------------------------------------- */
/* Shared library types. */

typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;
typedef enum { RESET = 0, SET = 1 } FlagStatus, ITStatus;
typedef enum { Bit_RESET = 0, Bit_SET = 1 } BitAction;

/* ---------------------------------------------------------------------------------------------------- */
/* Core: system control block (0xE000ED00) and nested vectored interrupt controller (0xE000E100). */

typedef struct {
    volatile uint32_t CPUID;   /* 0x00 CPU identification */
    volatile uint32_t ICSR;    /* 0x04 interrupt control and state */
    volatile uint32_t VTOR;    /* 0x08 vector table offset */
    volatile uint32_t AIRCR;   /* 0x0C application interrupt and reset control */
    volatile uint32_t SCR;     /* 0x10 system control */
    volatile uint32_t CCR;     /* 0x14 configuration and control */
    volatile uint32_t SHPR[3]; /* 0x18 system handler priorities 1..3 */
    volatile uint32_t SHCSR;   /* 0x24 system handler control and state */
    volatile uint32_t CFSR;    /* 0x28 configurable fault status */
    volatile uint32_t HFSR;    /* 0x2C hard fault status */
    volatile uint32_t DFSR;    /* 0x30 debug fault status */
    volatile uint32_t MMFAR;   /* 0x34 memory management fault address */
    volatile uint32_t BFAR;    /* 0x38 bus fault address */
    volatile uint32_t AFSR;    /* 0x3C auxiliary fault status */
    volatile uint32_t PFR[2];  /* 0x40 processor features */
    volatile uint32_t DFR;     /* 0x48 debug features */
    volatile uint32_t ADR;     /* 0x4C auxiliary features */
    volatile uint32_t MMFR[4]; /* 0x50 memory model features */
    volatile uint32_t ISAR[5]; /* 0x60 instruction set attributes */
    uint32_t RESERVED0[5];     /* 0x74 */
    volatile uint32_t CPACR;   /* 0x88 coprocessor access control */
} SCB_TypeDef;

typedef struct {
    volatile uint32_t ISER[8]; /* 0x000 interrupt set-enable */
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8]; /* 0x080 interrupt clear-enable */
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8]; /* 0x100 interrupt set-pending */
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8]; /* 0x180 interrupt clear-pending */
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8]; /* 0x200 interrupt active bits */
    uint32_t RESERVED4[56];
    volatile uint32_t IPR[60]; /* 0x300 interrupt priorities, one byte per line, four lines per word */
    uint32_t RESERVED5[644];
    volatile uint32_t STIR; /* 0xE00 software trigger interrupt */
} NVIC_TypeDef;

#define SCB_AIRCR_PRIGROUP_Pos   8U
#define SCB_AIRCR_PRIGROUP_Msk   (7UL << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_CPACR_CP10_CP11_FULL 0x00F00000UL /* CP10 and CP11 (the FPU): full access */
#define NVIC_PRIO_BITS           4U           /* priority bits implemented, the upper nibble of each byte */

/* ---------------------------------------------------------------------------------------------------- */
/* Flash interface, power control, reset and clock control. */

typedef struct {
    volatile uint32_t ACR;     /* 0x00 access control: latency, prefetch, caches */
    volatile uint32_t KEYR;    /* 0x04 */
    volatile uint32_t OPTKEYR; /* 0x08 */
    volatile uint32_t SR;      /* 0x0C */
    volatile uint32_t CR;      /* 0x10 */
    volatile uint32_t OPTCR;   /* 0x14 */
} FLASH_TypeDef;

#define FLASH_ACR_LATENCY_5WS 0x00000005UL
#define FLASH_ACR_PRFTEN      0x00000100UL
#define FLASH_ACR_ICEN        0x00000200UL
#define FLASH_ACR_DCEN        0x00000400UL

typedef struct {
    volatile uint32_t CR;  /* 0x00 */
    volatile uint32_t CSR; /* 0x04 */
} PWR_TypeDef;

#define PWR_CR_VOS 0x00004000UL /* regulator voltage scale 1 */

typedef struct {
    volatile uint32_t CR;         /* 0x00 clock control */
    volatile uint32_t PLLCFGR;    /* 0x04 main PLL configuration */
    volatile uint32_t CFGR;       /* 0x08 clock configuration */
    volatile uint32_t CIR;        /* 0x0C clock interrupt */
    volatile uint32_t AHB1RSTR;   /* 0x10 */
    volatile uint32_t AHB2RSTR;   /* 0x14 */
    volatile uint32_t AHB3RSTR;   /* 0x18 */
    uint32_t RESERVED0;           /* 0x1C */
    volatile uint32_t APB1RSTR;   /* 0x20 */
    volatile uint32_t APB2RSTR;   /* 0x24 */
    uint32_t RESERVED1[2];        /* 0x28 */
    volatile uint32_t AHB1ENR;    /* 0x30 AHB1 peripheral clock enable */
    volatile uint32_t AHB2ENR;    /* 0x34 AHB2 peripheral clock enable */
    volatile uint32_t AHB3ENR;    /* 0x38 */
    uint32_t RESERVED2;           /* 0x3C */
    volatile uint32_t APB1ENR;    /* 0x40 APB1 peripheral clock enable */
    volatile uint32_t APB2ENR;    /* 0x44 APB2 peripheral clock enable */
    uint32_t RESERVED3[2];        /* 0x48 */
    volatile uint32_t AHB1LPENR;  /* 0x50 */
    volatile uint32_t AHB2LPENR;  /* 0x54 */
    volatile uint32_t AHB3LPENR;  /* 0x58 */
    uint32_t RESERVED4;           /* 0x5C */
    volatile uint32_t APB1LPENR;  /* 0x60 */
    volatile uint32_t APB2LPENR;  /* 0x64 */
    uint32_t RESERVED5[2];        /* 0x68 */
    volatile uint32_t BDCR;       /* 0x70 */
    volatile uint32_t CSR;        /* 0x74 */
    uint32_t RESERVED6[2];        /* 0x78 */
    volatile uint32_t SSCGR;      /* 0x80 */
    volatile uint32_t PLLI2SCFGR; /* 0x84 */
} RCC_TypeDef;

/* RCC CR */
#define RCC_CR_HSION  0x00000001UL
#define RCC_CR_HSIRDY 0x00000002UL
#define RCC_CR_HSEON  0x00010000UL
#define RCC_CR_HSERDY 0x00020000UL
#define RCC_CR_HSEBYP 0x00040000UL
#define RCC_CR_CSSON  0x00080000UL
#define RCC_CR_PLLON  0x01000000UL
#define RCC_CR_PLLRDY 0x02000000UL
/* RCC PLLCFGR */
#define RCC_PLLCFGR_PLLM_Pos   0U
#define RCC_PLLCFGR_PLLM_Msk   0x0000003FUL
#define RCC_PLLCFGR_PLLN_Pos   6U
#define RCC_PLLCFGR_PLLN_Msk   0x00007FC0UL
#define RCC_PLLCFGR_PLLP_Pos   16U
#define RCC_PLLCFGR_PLLP_Msk   0x00030000UL
#define RCC_PLLCFGR_PLLSRC_HSE 0x00400000UL
#define RCC_PLLCFGR_PLLQ_Pos   24U
#define RCC_PLLCFGR_PLLQ_Msk   0x0F000000UL
#define RCC_PLLCFGR_RESET      0x24003010UL
/* RCC CFGR */
#define RCC_CFGR_SW_Msk     0x00000003UL
#define RCC_CFGR_SW_PLL     0x00000002UL
#define RCC_CFGR_SWS_Pos    2U
#define RCC_CFGR_SWS_Msk    0x0000000CUL
#define RCC_CFGR_SWS_HSI    0x00000000UL
#define RCC_CFGR_SWS_HSE    0x00000004UL
#define RCC_CFGR_SWS_PLL    0x00000008UL
#define RCC_CFGR_HPRE_Pos   4U
#define RCC_CFGR_HPRE_Msk   0x000000F0UL
#define RCC_CFGR_HPRE_DIV1  0x00000000UL
#define RCC_CFGR_PPRE1_Pos  10U
#define RCC_CFGR_PPRE1_Msk  0x00001C00UL
#define RCC_CFGR_PPRE1_DIV4 0x00001400UL
#define RCC_CFGR_PPRE2_Pos  13U
#define RCC_CFGR_PPRE2_Msk  0x0000E000UL
#define RCC_CFGR_PPRE2_DIV2 0x00008000UL
/* RCC APB1ENR */
#define RCC_APB1ENR_PWREN 0x10000000UL

/* ---------------------------------------------------------------------------------------------------- */
/* General-purpose I/O ports. */

typedef struct {
    volatile uint32_t MODER;   /* 0x00 mode, 2 bits per pin */
    volatile uint32_t OTYPER;  /* 0x04 output type, 1 bit per pin */
    volatile uint32_t OSPEEDR; /* 0x08 output speed, 2 bits per pin */
    volatile uint32_t PUPDR;   /* 0x0C pull-up/pull-down, 2 bits per pin */
    volatile uint32_t IDR;     /* 0x10 input data */
    volatile uint32_t ODR;     /* 0x14 output data */
    volatile uint32_t BSRR;    /* 0x18 bit set (bits 0-15) / reset (bits 16-31), write only */
    volatile uint32_t LCKR;    /* 0x1C configuration lock */
    volatile uint32_t AFR[2];  /* 0x20 alternate function, 4 bits per pin: AFR[0] pins 0-7, AFR[1] 8-15 */
} GPIO_TypeDef;

/* ---------------------------------------------------------------------------------------------------- */
/* USART / UART. */

typedef struct {
    volatile uint32_t SR;   /* 0x00 status */
    volatile uint32_t DR;   /* 0x04 data */
    volatile uint32_t BRR;  /* 0x08 baud rate: mantissa bits 15-4, fraction bits 3-0 */
    volatile uint32_t CR1;  /* 0x0C control 1 */
    volatile uint32_t CR2;  /* 0x10 control 2 */
    volatile uint32_t CR3;  /* 0x14 control 3 */
    volatile uint32_t GTPR; /* 0x18 guard time and prescaler */
} USART_TypeDef;

#define USART_CR1_RE    0x0004UL
#define USART_CR1_TE    0x0008UL
#define USART_CR1_PS    0x0200UL
#define USART_CR1_PCE   0x0400UL
#define USART_CR1_M     0x1000UL
#define USART_CR1_UE    0x2000UL
#define USART_CR1_OVER8 0x8000UL
#define USART_CR2_STOP  0x3000UL
#define USART_CR3_RTSE  0x0100UL
#define USART_CR3_CTSE  0x0200UL

/* ---------------------------------------------------------------------------------------------------- */
/* Analog-to-digital converters. */

typedef struct {
    volatile uint32_t SR;    /* 0x00 status */
    volatile uint32_t CR1;   /* 0x04 control 1 */
    volatile uint32_t CR2;   /* 0x08 control 2 */
    volatile uint32_t SMPR1; /* 0x0C sample time, channels 10-18 */
    volatile uint32_t SMPR2; /* 0x10 sample time, channels 0-9 */
    volatile uint32_t JOFR1; /* 0x14 injected channel data offsets */
    volatile uint32_t JOFR2; /* 0x18 */
    volatile uint32_t JOFR3; /* 0x1C */
    volatile uint32_t JOFR4; /* 0x20 */
    volatile uint32_t HTR;   /* 0x24 watchdog high threshold */
    volatile uint32_t LTR;   /* 0x28 watchdog low threshold */
    volatile uint32_t SQR1;  /* 0x2C regular sequence 1 (length, conversions 13-16) */
    volatile uint32_t SQR2;  /* 0x30 regular sequence 2 (conversions 7-12) */
    volatile uint32_t SQR3;  /* 0x34 regular sequence 3 (conversions 1-6) */
    volatile uint32_t JSQR;  /* 0x38 injected sequence */
    volatile uint32_t JDR1;  /* 0x3C injected data */
    volatile uint32_t JDR2;  /* 0x40 */
    volatile uint32_t JDR3;  /* 0x44 */
    volatile uint32_t JDR4;  /* 0x48 */
    volatile uint32_t DR;    /* 0x4C regular data */
} ADC_TypeDef;

typedef struct {
    volatile uint32_t CSR; /* 0x00 common status */
    volatile uint32_t CCR; /* 0x04 common control (prescaler, multi mode) */
    volatile uint32_t CDR; /* 0x08 common regular data for dual/triple mode */
} ADC_Common_TypeDef;

#define ADC_SR_EOC      0x00000002UL /* end of conversion: rc_w0, also cleared by reading DR */
#define ADC_SR_STRT     0x00000010UL /* a regular conversion started */
#define ADC_SR_OVR      0x00000020UL /* overrun: a result was lost */
#define ADC_CR1_SCAN    0x00000100UL
#define ADC_CR1_RES     0x03000000UL
#define ADC_CR2_ADON    0x00000001UL
#define ADC_CR2_CONT    0x00000002UL
#define ADC_CR2_DMA     0x00000100UL
#define ADC_CR2_DDS     0x00000200UL /* keep requesting DMA after the stream's last transfer */
#define ADC_CR2_ALIGN   0x00000800UL
#define ADC_CR2_EXTSEL  0x0F000000UL
#define ADC_CR2_EXTEN   0x30000000UL
#define ADC_CR2_SWSTART 0x40000000UL
#define ADC_SQR1_L_Pos  20U
#define ADC_SQR1_L      0x00F00000UL
#define ADC_CCR_MULTI   0x0000001FUL
#define ADC_CCR_DELAY   0x00000F00UL
#define ADC_CCR_DMA     0x0000C000UL
#define ADC_CCR_ADCPRE  0x00030000UL

/* ---------------------------------------------------------------------------------------------------- */
/* DMA controllers: four interrupt status/clear registers, then eight streams of six registers. */

typedef struct {
    volatile uint32_t CR;   /* 0x00 configuration */
    volatile uint32_t NDTR; /* 0x04 number of data items */
    volatile uint32_t PAR;  /* 0x08 peripheral address */
    volatile uint32_t M0AR; /* 0x0C memory 0 address */
    volatile uint32_t M1AR; /* 0x10 memory 1 address (double buffer) */
    volatile uint32_t FCR;  /* 0x14 FIFO control */
} DMA_Stream_TypeDef;

typedef struct {
    volatile uint32_t LISR;  /* 0x00 low interrupt status (streams 0-3) */
    volatile uint32_t HISR;  /* 0x04 high interrupt status (streams 4-7) */
    volatile uint32_t LIFCR; /* 0x08 low interrupt flag clear */
    volatile uint32_t HIFCR; /* 0x0C high interrupt flag clear */
} DMA_TypeDef;

#define DMA_SxCR_EN     0x00000001UL
#define DMA_SxCR_DMEIE  0x00000002UL
#define DMA_SxCR_TEIE   0x00000004UL
#define DMA_SxCR_HTIE   0x00000008UL
#define DMA_SxCR_TCIE   0x00000010UL
#define DMA_SxCR_PFCTRL 0x00000020UL
#define DMA_SxCR_DIR    0x000000C0UL
#define DMA_SxCR_CIRC   0x00000100UL
#define DMA_SxCR_PINC   0x00000200UL
#define DMA_SxCR_MINC   0x00000400UL
#define DMA_SxCR_PSIZE  0x00001800UL
#define DMA_SxCR_MSIZE  0x00006000UL
#define DMA_SxCR_PINCOS 0x00008000UL
#define DMA_SxCR_PL     0x00030000UL
#define DMA_SxCR_DBM    0x00040000UL
#define DMA_SxCR_CT     0x00080000UL
#define DMA_SxCR_PBURST 0x00600000UL
#define DMA_SxCR_MBURST 0x01800000UL
#define DMA_SxCR_CHSEL  0x0E000000UL
#define DMA_SxFCR_FTH   0x00000003UL
#define DMA_SxFCR_DMDIS 0x00000004UL
#define DMA_SxFCR_FEIE  0x00000080UL
#define DMA_SxFCR_RESET 0x00000021UL /* direct mode, threshold 1/2, FIFO empty */

/* ---------------------------------------------------------------------------------------------------- */
/* Timers (the advanced, general-purpose and basic timers share one layout; absent registers read 0). */

typedef struct {
    volatile uint32_t CR1;   /* 0x00 control 1 */
    volatile uint32_t CR2;   /* 0x04 control 2 */
    volatile uint32_t SMCR;  /* 0x08 slave mode control */
    volatile uint32_t DIER;  /* 0x0C DMA/interrupt enable */
    volatile uint32_t SR;    /* 0x10 status */
    volatile uint32_t EGR;   /* 0x14 event generation */
    volatile uint32_t CCMR1; /* 0x18 capture/compare mode 1 */
    volatile uint32_t CCMR2; /* 0x1C capture/compare mode 2 */
    volatile uint32_t CCER;  /* 0x20 capture/compare enable */
    volatile uint32_t CNT;   /* 0x24 counter */
    volatile uint32_t PSC;   /* 0x28 prescaler */
    volatile uint32_t ARR;   /* 0x2C auto-reload */
    volatile uint32_t RCR;   /* 0x30 repetition counter (TIM1, TIM8) */
    volatile uint32_t CCR1;  /* 0x34 capture/compare 1 */
    volatile uint32_t CCR2;  /* 0x38 capture/compare 2 */
    volatile uint32_t CCR3;  /* 0x3C capture/compare 3 */
    volatile uint32_t CCR4;  /* 0x40 capture/compare 4 */
    volatile uint32_t BDTR;  /* 0x44 break and dead-time (TIM1, TIM8) */
    volatile uint32_t DCR;   /* 0x48 DMA control */
    volatile uint32_t DMAR;  /* 0x4C DMA address for full transfer */
    volatile uint32_t OR;    /* 0x50 option (TIM2, TIM5, TIM11) */
} TIM_TypeDef;

/* ---------------------------------------------------------------------------------------------------- */
/* Digital-to-analog converter and random number generator. */

typedef struct {
    volatile uint32_t CR;      /* 0x00 control */
    volatile uint32_t SWTRIGR; /* 0x04 software trigger */
    volatile uint32_t DHR12R1; /* 0x08 channel 1 12-bit right-aligned data */
    volatile uint32_t DHR12L1; /* 0x0C channel 1 12-bit left-aligned data */
    volatile uint32_t DHR8R1;  /* 0x10 channel 1 8-bit right-aligned data */
    volatile uint32_t DHR12R2; /* 0x14 channel 2 12-bit right-aligned data */
    volatile uint32_t DHR12L2; /* 0x18 channel 2 12-bit left-aligned data */
    volatile uint32_t DHR8R2;  /* 0x1C channel 2 8-bit right-aligned data */
    volatile uint32_t DHR12RD; /* 0x20 dual 12-bit right-aligned data */
    volatile uint32_t DHR12LD; /* 0x24 dual 12-bit left-aligned data */
    volatile uint32_t DHR8RD;  /* 0x28 dual 8-bit right-aligned data */
    volatile uint32_t DOR1;    /* 0x2C channel 1 output */
    volatile uint32_t DOR2;    /* 0x30 channel 2 output */
    volatile uint32_t SR;      /* 0x34 status */
} DAC_TypeDef;

/* DAC CR: channel 1 in bits 0-13, channel 2 the same 16 bits up. */
#define DAC_CR_EN1       0x00000001UL /* channel enable */
#define DAC_CR_BOFF1     0x00000002UL /* output buffer off */
#define DAC_CR_TEN1      0x00000004UL /* trigger enable */
#define DAC_CR_TSEL1     0x00000038UL /* trigger source: TIM6, TIM8, TIM7, TIM5, TIM2, TIM4, EXTI9, software */
#define DAC_CR_WAVE1     0x000000C0UL /* wave generation: off, noise, triangle */
#define DAC_CR_MAMP1     0x00000F00UL /* noise mask / triangle amplitude */
#define DAC_CR_DMAEN1    0x00001000UL /* DMA request on each hardware trigger */
#define DAC_CR_DMAUDRIE1 0x00002000UL /* DMA underrun interrupt enable */
#define DAC_SR_DMAUDR1   0x00002000UL /* DMA underrun, channel 1 (channel 2: bit 29) */

typedef struct {
    volatile uint32_t CR; /* 0x00 control */
    volatile uint32_t SR; /* 0x04 status */
    volatile uint32_t DR; /* 0x08 data */
} RNG_TypeDef;

/* ---------------------------------------------------------------------------------------------------- */
/* Base addresses. */

#define SCS_BASE  0xE000E000UL
#define NVIC_BASE (SCS_BASE + 0x0100UL)
#define SCB_BASE  (SCS_BASE + 0x0D00UL)

#define FLASH_BASE  0x08000000UL /* start of flash: where g_pfnVectors lives */
#define SRAM_BASE   0x20000000UL
#define PERIPH_BASE 0x40000000UL

#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000UL)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000UL)
#define AHB2PERIPH_BASE (PERIPH_BASE + 0x10000000UL)

#define TIM2_BASE   (APB1PERIPH_BASE + 0x0000UL)
#define TIM3_BASE   (APB1PERIPH_BASE + 0x0400UL)
#define TIM4_BASE   (APB1PERIPH_BASE + 0x0800UL)
#define TIM5_BASE   (APB1PERIPH_BASE + 0x0C00UL)
#define TIM6_BASE   (APB1PERIPH_BASE + 0x1000UL)
#define TIM7_BASE   (APB1PERIPH_BASE + 0x1400UL)
#define TIM12_BASE  (APB1PERIPH_BASE + 0x1800UL)
#define TIM13_BASE  (APB1PERIPH_BASE + 0x1C00UL)
#define TIM14_BASE  (APB1PERIPH_BASE + 0x2000UL)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400UL)
#define USART3_BASE (APB1PERIPH_BASE + 0x4800UL)
#define UART4_BASE  (APB1PERIPH_BASE + 0x4C00UL)
#define UART5_BASE  (APB1PERIPH_BASE + 0x5000UL)
#define PWR_BASE    (APB1PERIPH_BASE + 0x7000UL)
#define DAC_BASE    (APB1PERIPH_BASE + 0x7400UL)

#define TIM1_BASE       (APB2PERIPH_BASE + 0x0000UL)
#define TIM8_BASE       (APB2PERIPH_BASE + 0x0400UL)
#define USART1_BASE     (APB2PERIPH_BASE + 0x1000UL)
#define USART6_BASE     (APB2PERIPH_BASE + 0x1400UL)
#define ADC1_BASE       (APB2PERIPH_BASE + 0x2000UL)
#define ADC2_BASE       (APB2PERIPH_BASE + 0x2100UL)
#define ADC3_BASE       (APB2PERIPH_BASE + 0x2200UL)
#define ADC_COMMON_BASE (APB2PERIPH_BASE + 0x2300UL)
#define TIM9_BASE       (APB2PERIPH_BASE + 0x4000UL)
#define TIM10_BASE      (APB2PERIPH_BASE + 0x4400UL)
#define TIM11_BASE      (APB2PERIPH_BASE + 0x4800UL)

#define GPIOA_BASE   (AHB1PERIPH_BASE + 0x0000UL)
#define GPIOB_BASE   (AHB1PERIPH_BASE + 0x0400UL)
#define GPIOC_BASE   (AHB1PERIPH_BASE + 0x0800UL)
#define GPIOD_BASE   (AHB1PERIPH_BASE + 0x0C00UL)
#define GPIOE_BASE   (AHB1PERIPH_BASE + 0x1000UL)
#define GPIOF_BASE   (AHB1PERIPH_BASE + 0x1400UL)
#define GPIOG_BASE   (AHB1PERIPH_BASE + 0x1800UL)
#define GPIOH_BASE   (AHB1PERIPH_BASE + 0x1C00UL)
#define GPIOI_BASE   (AHB1PERIPH_BASE + 0x2000UL)
#define RCC_BASE     (AHB1PERIPH_BASE + 0x3800UL)
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x3C00UL) /* flash interface registers */
#define DMA1_BASE    (AHB1PERIPH_BASE + 0x6000UL)
#define DMA2_BASE    (AHB1PERIPH_BASE + 0x6400UL)

#define RNG_BASE (AHB2PERIPH_BASE + 0x60800UL)

/* Stream n of a DMA controller sits at controller base + 0x10 + 0x18 * n. */
#define DMA_STREAM_BASE(dma_base, n) ((dma_base) + 0x10UL + 0x18UL * (n))

/* ---------------------------------------------------------------------------------------------------- */
/* Fixed handles. */

#define SCB   ((SCB_TypeDef *)SCB_BASE)
#define NVIC  ((NVIC_TypeDef *)NVIC_BASE)
#define FLASH ((FLASH_TypeDef *)FLASH_R_BASE)
#define PWR   ((PWR_TypeDef *)PWR_BASE)
#define RCC   ((RCC_TypeDef *)RCC_BASE)

#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef *)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef *)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef *)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef *)GPIOG_BASE)
#define GPIOH ((GPIO_TypeDef *)GPIOH_BASE)
#define GPIOI ((GPIO_TypeDef *)GPIOI_BASE)

#define USART1 ((USART_TypeDef *)USART1_BASE)
#define USART2 ((USART_TypeDef *)USART2_BASE)
#define USART3 ((USART_TypeDef *)USART3_BASE)
#define UART4  ((USART_TypeDef *)UART4_BASE)
#define UART5  ((USART_TypeDef *)UART5_BASE)
#define USART6 ((USART_TypeDef *)USART6_BASE)

#define ADC1 ((ADC_TypeDef *)ADC1_BASE)
#define ADC2 ((ADC_TypeDef *)ADC2_BASE)
#define ADC3 ((ADC_TypeDef *)ADC3_BASE)
#define ADC  ((ADC_Common_TypeDef *)ADC_COMMON_BASE)

#define DMA1         ((DMA_TypeDef *)DMA1_BASE)
#define DMA2         ((DMA_TypeDef *)DMA2_BASE)
#define DMA1_Stream0 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 0))
#define DMA1_Stream1 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 1))
#define DMA1_Stream2 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 2))
#define DMA1_Stream3 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 3))
#define DMA1_Stream4 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 4))
#define DMA1_Stream5 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 5))
#define DMA1_Stream6 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 6))
#define DMA1_Stream7 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA1_BASE, 7))
#define DMA2_Stream0 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 0))
#define DMA2_Stream1 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 1))
#define DMA2_Stream2 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 2))
#define DMA2_Stream3 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 3))
#define DMA2_Stream4 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 4))
#define DMA2_Stream5 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 5))
#define DMA2_Stream6 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 6))
#define DMA2_Stream7 ((DMA_Stream_TypeDef *)DMA_STREAM_BASE(DMA2_BASE, 7))

#define TIM1  ((TIM_TypeDef *)TIM1_BASE)
#define TIM2  ((TIM_TypeDef *)TIM2_BASE)
#define TIM3  ((TIM_TypeDef *)TIM3_BASE)
#define TIM4  ((TIM_TypeDef *)TIM4_BASE)
#define TIM5  ((TIM_TypeDef *)TIM5_BASE)
#define TIM6  ((TIM_TypeDef *)TIM6_BASE)
#define TIM7  ((TIM_TypeDef *)TIM7_BASE)
#define TIM8  ((TIM_TypeDef *)TIM8_BASE)
#define TIM9  ((TIM_TypeDef *)TIM9_BASE)
#define TIM10 ((TIM_TypeDef *)TIM10_BASE)
#define TIM11 ((TIM_TypeDef *)TIM11_BASE)
#define TIM12 ((TIM_TypeDef *)TIM12_BASE)
#define TIM13 ((TIM_TypeDef *)TIM13_BASE)
#define TIM14 ((TIM_TypeDef *)TIM14_BASE)

#define DAC ((DAC_TypeDef *)DAC_BASE)
#define RNG ((RNG_TypeDef *)RNG_BASE)

/* ---------------------------------------------------------------------------------------------------- */
/* Layout checks: every register at the offset the reference manual gives. */

F4KIT_STATIC_ASSERT(offsetof(SCB_TypeDef, VTOR) == 0x08, "SCB VTOR");
F4KIT_STATIC_ASSERT(offsetof(SCB_TypeDef, AIRCR) == 0x0C, "SCB AIRCR");
F4KIT_STATIC_ASSERT(offsetof(SCB_TypeDef, SHPR) == 0x18, "SCB SHPR");
F4KIT_STATIC_ASSERT(offsetof(SCB_TypeDef, SHCSR) == 0x24, "SCB SHCSR");
F4KIT_STATIC_ASSERT(offsetof(SCB_TypeDef, ISAR) == 0x60, "SCB ISAR");
F4KIT_STATIC_ASSERT(offsetof(SCB_TypeDef, CPACR) == 0x88, "SCB CPACR");
F4KIT_STATIC_ASSERT(offsetof(NVIC_TypeDef, ICER) == 0x080, "NVIC ICER");
F4KIT_STATIC_ASSERT(offsetof(NVIC_TypeDef, ISPR) == 0x100, "NVIC ISPR");
F4KIT_STATIC_ASSERT(offsetof(NVIC_TypeDef, ICPR) == 0x180, "NVIC ICPR");
F4KIT_STATIC_ASSERT(offsetof(NVIC_TypeDef, IABR) == 0x200, "NVIC IABR");
F4KIT_STATIC_ASSERT(offsetof(NVIC_TypeDef, IPR) == 0x300, "NVIC IPR");
F4KIT_STATIC_ASSERT(offsetof(NVIC_TypeDef, STIR) == 0xE00, "NVIC STIR");

F4KIT_STATIC_ASSERT(offsetof(FLASH_TypeDef, OPTCR) == 0x14, "FLASH OPTCR");
F4KIT_STATIC_ASSERT(offsetof(PWR_TypeDef, CSR) == 0x04, "PWR CSR");

F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, CIR) == 0x0C, "RCC CIR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, APB1RSTR) == 0x20, "RCC APB1RSTR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, AHB1ENR) == 0x30, "RCC AHB1ENR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, AHB2ENR) == 0x34, "RCC AHB2ENR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, APB1ENR) == 0x40, "RCC APB1ENR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, APB2ENR) == 0x44, "RCC APB2ENR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, AHB1LPENR) == 0x50, "RCC AHB1LPENR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, APB1LPENR) == 0x60, "RCC APB1LPENR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, BDCR) == 0x70, "RCC BDCR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, SSCGR) == 0x80, "RCC SSCGR");
F4KIT_STATIC_ASSERT(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84, "RCC PLLI2SCFGR");

F4KIT_STATIC_ASSERT(offsetof(GPIO_TypeDef, IDR) == 0x10, "GPIO IDR");
F4KIT_STATIC_ASSERT(offsetof(GPIO_TypeDef, BSRR) == 0x18, "GPIO BSRR");
F4KIT_STATIC_ASSERT(offsetof(GPIO_TypeDef, AFR) == 0x20, "GPIO AFR");
F4KIT_STATIC_ASSERT(sizeof(GPIO_TypeDef) == 0x28, "GPIO size");

F4KIT_STATIC_ASSERT(offsetof(USART_TypeDef, BRR) == 0x08, "USART BRR");
F4KIT_STATIC_ASSERT(offsetof(USART_TypeDef, CR3) == 0x14, "USART CR3");
F4KIT_STATIC_ASSERT(offsetof(USART_TypeDef, GTPR) == 0x18, "USART GTPR");

F4KIT_STATIC_ASSERT(offsetof(ADC_TypeDef, SMPR2) == 0x10, "ADC SMPR2");
F4KIT_STATIC_ASSERT(offsetof(ADC_TypeDef, HTR) == 0x24, "ADC HTR");
F4KIT_STATIC_ASSERT(offsetof(ADC_TypeDef, SQR1) == 0x2C, "ADC SQR1");
F4KIT_STATIC_ASSERT(offsetof(ADC_TypeDef, JDR1) == 0x3C, "ADC JDR1");
F4KIT_STATIC_ASSERT(offsetof(ADC_TypeDef, DR) == 0x4C, "ADC DR");
F4KIT_STATIC_ASSERT(offsetof(ADC_TypeDef, SQR3) == 0x34, "ADC SQR3");
F4KIT_STATIC_ASSERT(offsetof(ADC_Common_TypeDef, CCR) == 0x04, "ADC CCR");
F4KIT_STATIC_ASSERT(offsetof(ADC_Common_TypeDef, CDR) == 0x08, "ADC CDR");

F4KIT_STATIC_ASSERT(offsetof(DMA_TypeDef, HIFCR) == 0x0C, "DMA HIFCR");
F4KIT_STATIC_ASSERT(offsetof(DMA_Stream_TypeDef, FCR) == 0x14, "DMA FCR");
F4KIT_STATIC_ASSERT(sizeof(DMA_Stream_TypeDef) == 0x18, "DMA stream size");

F4KIT_STATIC_ASSERT(offsetof(TIM_TypeDef, SR) == 0x10, "TIM SR");
F4KIT_STATIC_ASSERT(offsetof(TIM_TypeDef, CCER) == 0x20, "TIM CCER");
F4KIT_STATIC_ASSERT(offsetof(TIM_TypeDef, ARR) == 0x2C, "TIM ARR");
F4KIT_STATIC_ASSERT(offsetof(TIM_TypeDef, CCR1) == 0x34, "TIM CCR1");
F4KIT_STATIC_ASSERT(offsetof(TIM_TypeDef, BDTR) == 0x44, "TIM BDTR");
F4KIT_STATIC_ASSERT(offsetof(TIM_TypeDef, OR) == 0x50, "TIM OR");

F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, SWTRIGR) == 0x04, "DAC SWTRIGR");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DHR12R1) == 0x08, "DAC DHR12R1");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DHR8R1) == 0x10, "DAC DHR8R1");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DHR12R2) == 0x14, "DAC DHR12R2");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DHR8R2) == 0x1C, "DAC DHR8R2");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DHR12RD) == 0x20, "DAC DHR12RD");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DHR8RD) == 0x28, "DAC DHR8RD");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DOR1) == 0x2C, "DAC DOR1");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, DOR2) == 0x30, "DAC DOR2");
F4KIT_STATIC_ASSERT(offsetof(DAC_TypeDef, SR) == 0x34, "DAC SR");
F4KIT_STATIC_ASSERT(DAC_BASE + offsetof(DAC_TypeDef, DHR12R2) == 0x40007414UL, "DAC DHR12R2 address");
F4KIT_STATIC_ASSERT(offsetof(RNG_TypeDef, DR) == 0x08, "RNG DR");

F4KIT_STATIC_ASSERT(USART3_IRQn == 39 && TIM2_IRQn == 28 && FPU_IRQn == F4KIT_DEVICE_IRQ_COUNT - 1,
                    "interrupt numbering");

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_H */
