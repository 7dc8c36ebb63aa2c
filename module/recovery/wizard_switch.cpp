// The configuration switch of the connect button: on unless the general record says otherwise.
#include "config/bt_general_cfg.h"
#include "recovery/button_processor.h"

// Read afresh for every button processor, so a change in the registry holds from the next one on. A missing
// key or value leaves the record's default 1 (on); any stored value other than exactly 1 turns it off.
DWORD ReadWizardSwitch() {
    CBTGeneralCfg record;
    record.Load();
    return record.RecoveryButtonProcessing == 1 ? 1 : 0;
}
