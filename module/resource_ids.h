// Identifiers that the module looks up in the resource library "Pamlux.dll". The library's .rc includes
// this file, so both sides always agree. Plain #defines: windres reads this file too.
#pragma once

// Dialog templates
#define IDD_RECOVERY_WINDOW          15001
#define IDD_FAILURE_PROMPT           15100

// AVI clips (resource type "AVI"): each state at 100 % (96 x 80 pixels), and the same four drawn at 150 %
// (144 x 120) and 200 % (192 x 160); the module plays the set nearest its window's DPI.
#define AVI_SEARCHING                15002
#define AVI_MOUSE_CONNECTED          15003
#define AVI_KEYBOARD_CONNECTED       15004
#define AVI_BOTH_CONNECTED           15005
#define AVI_SEARCHING_150            15012
#define AVI_MOUSE_CONNECTED_150      15013
#define AVI_KEYBOARD_CONNECTED_150   15014
#define AVI_BOTH_CONNECTED_150       15015
#define AVI_SEARCHING_200            15022
#define AVI_MOUSE_CONNECTED_200      15023
#define AVI_KEYBOARD_CONNECTED_200   15024
#define AVI_BOTH_CONNECTED_200       15025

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
#define IDC_MOUSE_COUNTDOWN          1012   /* the seconds left to confirm the mouse */
#define IDC_KB_COUNTDOWN             1013   /* the seconds left to confirm the keyboard */

// Controls of the connection-failure prompt (dialog 15100)
#define IDC_PROMPT_TEXT              1001
#define IDC_PROMPT_ICON              1002
#define IDC_PROMPT_COUNTDOWN         1003   /* the seconds left before the recovery starts */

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
#define IDS_PROMPT_COUNTDOWN         14973   /* one %d: right at every count, 1 included */
#define IDS_CONFIRM_COUNTDOWN        14974   /* one %d: right at every count, 1 included */

// Icons taken from the Windows Bluetooth control-panel library, not from Pamlux.dll
#define IDI_BTH_WINDOW_ICON          151
#define IDI_BTH_PROMPT_ICON          162
