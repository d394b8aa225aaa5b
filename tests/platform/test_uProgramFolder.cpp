/*
 * Checks how program files and deployment values are located. The program folder comes from
 * CORVESSA_HOME when it is set and non-empty, with trailing slashes dropped, and from the
 * executable's folder otherwise. A deployment value is read from the environment unless it is
 * empty, then from the compiled-in value, and an unknown name gives an empty string.
 */
#include "PlatformTestUtil.h"
#include "platform/uDeployment.h"
#include "platform/uProgramFolder.h"

using namespace PlatformTest;

class ProgramFolderTest : public TProgramFolderTest {};

TEST_F(ProgramFolderTest, HomeOverridesExecutableFolder) {
    EXPECT_EQ(ProgramFolder(), Home);
    EXPECT_EQ(ProgramFile("FNAccounts.Ini"), Home + "/FNAccounts.Ini");
    setenv("CORVESSA_HOME", (Home + "//").c_str(), 1);
    EXPECT_EQ(ProgramFolder(), Home);
    setenv("CORVESSA_HOME", "", 1);
    EXPECT_EQ(ProgramFolder(), ExecutableFolder());
    unsetenv("CORVESSA_HOME");
    EXPECT_EQ(ProgramFolder(), ExecutableFolder());
    // The test binary is expected to be named platform_dialogs, so its path is its folder plus
    // that name.
    EXPECT_EQ(ExecutableFolder() + "/platform_dialogs", ExecutablePath());
}

TEST_F(ProgramFolderTest, DeploymentValuesFromEnvironmentElseCompiledIn) {
    unsetenv("CORVESSA_SERVICE_HOST");
    const std::string Compiled = DeploymentValue("CORVESSA_SERVICE_HOST");
    EXPECT_FALSE(Compiled.empty());
    setenv("CORVESSA_SERVICE_HOST", "10.1.2.3", 1);
    EXPECT_EQ(DeploymentValue("CORVESSA_SERVICE_HOST"), "10.1.2.3");
    setenv("CORVESSA_SERVICE_HOST", "", 1);
    EXPECT_EQ(DeploymentValue("CORVESSA_SERVICE_HOST"), Compiled);
    unsetenv("CORVESSA_SERVICE_HOST");
    EXPECT_EQ(DeploymentValue("NOT_A_DEPLOYMENT_VALUE"), "");
}
