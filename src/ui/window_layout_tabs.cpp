/*
 * Holds the contents of the operator window and the Members window as constant tables, one array
 * of rows per tab and one for the Members window, and hands them out as spans; no widget is
 * created here. A row's name is the key by which MainForm finds the finished control, so renaming
 * one here without its lookup breaks the command or display tied to it. Rows with an empty name
 * are fixed captions that nothing looks up. Row order matters where controls overlap, because a
 * later row lies on top of an earlier one.
 */
#include "ui/window_layout_rows.h"

namespace gabbleton {

namespace {

// MainForm connects Command2 to adding a forum and Command1 to deleting the selected one. The
// dashes in HeaderLabel and FooterLabel stay until a forum is first selected; then both show file
// names built from its row in ForumsList.
const ControlRow ForumConfigurationTab[] = {
    {ControlKind::Label, "", "New Forum Name", 120, 480, 1335, 255},
    {ControlKind::TextBox, "NewForum", "", 120, 720, 2175, 285},
    {ControlKind::Button, "Command2", "&Add New Forum", 480, 1080, 1335, 375},
    {ControlKind::RightLabel, "", "Header File:", 135, 1530, 1050, 195},
    {ControlKind::Label, "HeaderLabel", " ----", 1260, 1530, 1185, 240},
    {ControlKind::RightLabel, "", "Footer File:", 180, 1800, 960, 195},
    {ControlKind::Label, "FooterLabel", " ---", 1260, 1800, 1185, 240},
    {ControlKind::ListBox, "ForumsList", "", 2520, 450, 3975, 1230},
    {ControlKind::Button, "Command1", "&Delete Forum", 3720, 1800, 1455, 375},
};

// The eighth value limits typing: xMaxMessages takes 4 characters and xIdleLimit 3, so no idle
// limit above 999 can be typed. The settings displayed come from the settings record, which
// MainForm shows over these controls once they are built. The three log options share the tab's
// one option group, so a further OptionButton here would join that choice.
const ControlRow ServerSetupTab[] = {
    {ControlKind::Label, "", "Server Port Number", 150, 525, 1515, 240},
    {ControlKind::TextBox, "PortNumber", "8001", 1650, 450, 690, 285},
    {ControlKind::Label, "", "Maximum Messages per Forum", 2535, 480, 2250, 240},
    {ControlKind::TextBox, "xMaxMessages", "25", 4785, 435, 540, 285, 4},
    {ControlKind::Label, "", "GMT Time Adjustment", 135, 840, 1575, 240},
    {ControlKind::TextBox, "GMTAdjust", "-0600", 1785, 825, 570, 315},
    {ControlKind::Label, "", "User Time Out", 3630, 810, 1140, 210},
    {ControlKind::TextBox, "xIdleLimit", "120", 4815, 750, 510, 330, 3},
    {ControlKind::Label, "", "Seconds", 5385, 810, 735, 210},
    {ControlKind::OptionButton, "LogOption0", "Log All User Transactions", 180, 1200, 2265, 225},
    {ControlKind::OptionButton, "LogOption1", "Log Only User Counts", 180, 1450, 2220, 195},
    {ControlKind::OptionButton, "LogOption2", "No Logs", 180, 1700, 1125, 195},
    {ControlKind::GreyableBox, "ShowHostName", "S&how Host Name/IP addresses with User Names", 2550, 1110,
     3870, 225},
    {ControlKind::CheckBox, "Beeper", "&Beep on new connection", 2550, 1350, 2220, 225},
    {ControlKind::Label, "", "Directory containing Header and Footer HTML files", 2550, 1575, 3630, 255},
    {ControlKind::TextBox, "HeaderDir", "\\", 2550, 1755, 3645, 285},
    {ControlKind::Label, "", "Local Server Name", 75, 2130, 1725, 195},
    {ControlKind::TextBox, "LocalServer", "", 1785, 2025, 4410, 330},
};

// The twelve labels captioned X are filled by ShowStatistics and match the twelve slots of
// MainForm's statisticsLabels_; ServerUpLabel is set separately. The frame ends at 1425 + 900 =
// 2325 twips and its last label at 2055 + 180 = 2235, which leaves 90 twips, or 6 pixels, below
// it.
const ControlRow StatisticsTab[] = {
    {ControlKind::CentredLabel, "ServerUpLabel", "Server Up Since.....", 105, 345, 6375, 195},
    {ControlKind::RightLabel, "", "Total Server Connections", 135, 630, 1935, 195},
    {ControlKind::Label, "TotalConnectionCounter", "X", 2205, 615, 1455, 240},
    {ControlKind::RightLabel, "", "Connections per Hour", 210, 915, 1875, 225},
    {ControlKind::Label, "ConnectionsPer", "X", 2205, 915, 960, 225},
    {ControlKind::WrappedLabel, "", "Average Response Time (in seconds)", 555, 1140, 1500, 420},
    {ControlKind::Label, "AvgResponseCounter", "X", 2205, 1230, 900, 195},
    {ControlKind::RightLabel, "", "Total Visitors", 885, 1545, 1215, 195},
    {ControlKind::Label, "TotalVisitorsCounter", "X", 2205, 1545, 900, 210},
    {ControlKind::WrappedLabel, "", "Average Visitor Stay (in seconds)", 495, 1785, 1605, 465},
    {ControlKind::Label, "TotalVisitorsTimeCounter", "X", 2205, 1860, 900, 210},
    {ControlKind::Label, "", "Current Visitor Count", 3900, 540, 1650, 225},
    {ControlKind::Label, "CurrentVisitorCounter", "X", 5550, 540, 915, 210},
    {ControlKind::RightLabel, "", "Peak Visitor Count", 3885, 735, 1530, 195},
    {ControlKind::Label, "PeakVisitorCount", "X", 5535, 720, 780, 195},
    {ControlKind::Label, "", "Data Transmitted (in Megabytes)", 3200, 900, 2400, 240},
    {ControlKind::Label, "MegTransmittedCounter", "X", 5600, 900, 885, 195},
    {ControlKind::Label, "", "Bandwidth consumed (in Kb/s)", 3200, 1150, 2355, 195},
    {ControlKind::Label, "BandWidthCounter", "X", 5595, 1150, 885, 210},
    // The frame comes first so the labels inside it lie on top.
    {ControlKind::Rectangle, "", "", 3120, 1425, 3285, 900},
    {ControlKind::Label, "", "Instant Average", 3885, 1440, 1380, 240},
    {ControlKind::RightLabel, "", "Bytes Transmitted", 3270, 1650, 1530, 195},
    {ControlKind::Label, "InstantBytesTransmitted", "X", 4900, 1650, 1485, 225},
    {ControlKind::RightLabel, "", "Bandwidth Consumed", 3120, 1845, 1695, 225},
    {ControlKind::Label, "InstantBandwidthUsed", "X", 4905, 1845, 1425, 255},
    {ControlKind::RightLabel, "", "Peak bandwidth", 3300, 2050, 1500, 180},
    {ControlKind::Label, "PeakBandwidthUsed", "X", 4905, 2055, 1440, 180},
};

// The shadow's box starts 30 twips (2 pixels) left of the title's and 45 twips (3 pixels) below
// it, so the two must be moved together.
const ControlRow AboutTab[] = {
    // The shadow first, so the title lies on top of it.
    {ControlKind::TitleShadow, "AboutTitleShadow", "Gabbleton", 3465, 585, 2850, 570},
    {ControlKind::Title, "AboutTitle", "Gabbleton", 3495, 540, 2715, 630},
};

// The selected row of PostForumsList is the forum index for showing, posting, deleting and
// kicking, so it must keep the order of the settings' forum list. Delete Message goes by the
// cursor's line in ForumActivityBox: a message that runs over two lines can be picked from either.
const ControlRow ForumDetailTab[] = {
    {ControlKind::Label, "", "Forum", 630, 360, 660, 270},
    {ControlKind::ListBox, "PostForumsList", "", 135, 570, 1830, 900},
    {ControlKind::Label, "", "Forum Activity", 3540, 345, 1575, 210},
    {ControlKind::ActivityBox, "ForumActivityBox", "", 2040, 555, 2940, 645},
    {ControlKind::Button, "DeleteMessageButton", "Delete &Message", 2040, 1230, 1500, 300},
    {ControlKind::Label, "", "Participants", 5160, 345, 1200, 210},
    {ControlKind::ListBox, "ParticipantsList", "", 5040, 555, 1410, 645},
    {ControlKind::Button, "KickButton", "&Kick Participant", 5040, 1230, 1410, 300},
    {ControlKind::Label, "", "Administrative Messaging", 930, 1560, 2205, 240},
    {ControlKind::Label, "", "User Name", 300, 1755, 1065, 195},
    {ControlKind::TextBox, "AdminUserName", "Administrator", 195, 1965, 1260, 330},
    {ControlKind::Label, "", "Message", 3210, 1755, 915, 240},
    {ControlKind::TextBox, "AdminMessage", "", 1620, 1980, 3780, 330},
    {ControlKind::Button, "AdminPostButton", "&Post", 5475, 1980, 990, 330},
};

// Heights include the tab strip: a row at y 345 starts 345 - 300 = 45 twips, or 3 pixels, down its
// page, and one below 300 would start above the page. Each span takes its length from its array,
// so a new row needs no count changed.
const TabRow Tabs[] = {
    {"Forum Configuration", ForumConfigurationTab},
    {"Server Setup", ServerSetupTab},
    {"Statistics", StatisticsTab},
    {"About", AboutTab},
    {"Forum Detail", ForumDetailTab},
};

// The Members window, opened from the File menu: places from the window's
// own top left.
const ControlRow MembersControls[] = {
    {ControlKind::Label, "", "Members", 120, 120, 1500, 210},
    {ControlKind::ListBox, "MembersList", "", 120, 360, 3975, 1530},
    {ControlKind::Button, "AddMemberButton", "Add &Member...", 4290, 360, 2175, 375},
    {ControlKind::Button, "MemberPasswordButton", "Change &Password...", 4290, 825, 2175, 375},
    {ControlKind::Button, "RemoveMemberButton", "&Remove Member", 4290, 1290, 2175, 375},
};

}  // namespace

// The span points at static data, so callers may keep it, and the row names in it, for the life of
// the program.
std::span<const TabRow> WindowTabs() { return Tabs; }

// These places have no tab strip to subtract: the Members label at y 120 sits 8 pixels below the
// window's top.
std::span<const ControlRow> MembersWindowControls() { return MembersControls; }

}  // namespace gabbleton
