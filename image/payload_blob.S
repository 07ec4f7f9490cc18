/* The kernel payload: the XZ stream and its 4-byte size trailer, from the
 * file the image build wrote (QUARN_PAYLOAD_FILE). */

    .section .kernel_payload, "a", %progbits
    .globl kernel_payload_start
    .globl payload_size_trailer
    .globl kernel_payload_end
kernel_payload_start:
    .incbin QUARN_PAYLOAD_FILE
kernel_payload_end:
    .set payload_size_trailer, kernel_payload_end - 4
