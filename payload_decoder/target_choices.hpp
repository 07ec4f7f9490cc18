// What the decoder does differently on ARM, where its figure is instructions
// executed, from the host, whose processors lose most to mispredicted
// branches and gain from wide copies. A host build may take the ARM choices
// (DECODER_ARM_CHOICES) so that the host tests run them too.
#pragma once

#if defined(__arm__) || defined(DECODER_ARM_CHOICES)
constexpr bool decoder_arm_choices = true;
#else
constexpr bool decoder_arm_choices = false;
#endif
