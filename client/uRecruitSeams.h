// The two recruitment buttons of the settings window. The recruiter unit replaces
// uRecruitSeams.cpp (keeping these declarations).
#pragma once

class TClient;

// "Load or Modify Recruitment Message"
void EditRecruitmentMessage(TClient& Client);
// "Test"
void SendTestRecruitment(TClient& Client);
