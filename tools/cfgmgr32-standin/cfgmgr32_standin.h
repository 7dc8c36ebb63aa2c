// What tests need to know of the stand-in cfgmgr32.dll: the export that tells it from Wine's builtin.
#pragma once

#define ZOV_CFGMGR_STANDIN_IDENTITY 0x5A43464Du   /* "ZCFM" */
#define ZOV_CFGMGR_STANDIN_EXPORT "ZovCfgmgrStandinIdentity"
