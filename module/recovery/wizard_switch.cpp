// PLACEHOLDER: replaced by the configuration record's wizard switch.
#include "recovery/button_processor.h"
void ReadWizardSwitch() { useWindowsWizard = 1; }
