// Identifiers that the module looks up in the resource library "Pamlux.dll". The library's .rc includes
// this file, so both sides always agree. Plain #defines: windres reads this file too.
#pragma once

// Dialog templates
#define IDD_RECOVERY_WINDOW          15001
#define IDD_FAILURE_PROMPT           15100

// AVI clips (resource type "AVI")
#define AVI_SEARCHING                15002
#define AVI_MOUSE_CONNECTED          15003
#define AVI_KEYBOARD_CONNECTED       15004
#define AVI_BOTH_CONNECTED           15005

// Controls of the recovery window (dialog 15001)
#define IDC_CANCEL_BUTTON            2
#define IDC_KB_STATUS                1000
#define IDC_MOUSE_STATUS             1001
#define IDC_TITLE                    1003
#define IDC_EXPLANATION              1004
#define IDC_ANIMATION                1006   /* created by the module at run time: must stay free */
#define IDC_KB_CONFIRM               1007
#define IDC_MOUSE_CONFIRM            1008
#define IDC_MOUSE_CONNECTED          1009
#define IDC_KB_CONNECTED             1010
#define IDC_SEARCH_ONLY              1011

// Controls of the connection-failure prompt (dialog 15100)
#define IDC_PROMPT_TEXT              1001
#define IDC_PROMPT_ICON              1002

// Strings
#define IDS_INSTALLING_TITLE         14940
#define IDS_INSTALLING_MOUSE         14941
#define IDS_INSTALLING_KEYBOARD      14942
#define IDS_INSTALLING_BOTH          14943
#define IDS_RECOVERY_TITLE           14945
#define IDS_RECOVERY_INTRO           14946
#define IDS_SEARCHING_KEYBOARD       14947
#define IDS_KEYBOARD_FOUND           14949
#define IDS_CONNECTED_FORMAT         14950
#define IDS_KEYBOARD_NAME            14951
#define IDS_MOUSE_FOUND              14953
#define IDS_MOUSE_NAME               14954
#define IDS_SEARCHING_MOUSE          14965
#define IDS_CONNECT_PROBLEM_FORMAT   14970
#define IDS_PROMPT_UNNAMED_MOUSE     14971
#define IDS_PROMPT_UNNAMED_KEYBOARD  14972

// Icons taken from the Windows Bluetooth control-panel library, not from Pamlux.dll
#define IDI_BTH_WINDOW_ICON          151
#define IDI_BTH_PROMPT_ICON          162
