"""The App Installer file beside a sideloaded MSIX: Windows reads it again
from its own address, and installs the MSIX it names when that is a higher
version of the same package (name and publisher), signed. Schema 2021."""
from xml.sax.saxutils import quoteattr

NAMESPACE = "http://schemas.microsoft.com/appx/appinstaller/2021"
# OnLaunch's interval is a byte.
MOST_HOURS = 255


def text(uri, identity, publisher, version, arch, package_uri, hours):
    """hours: between the checks Windows makes as the app starts; the
    check in the background (every 8 hours) is on in any case, and neither
    shows a prompt or holds the app's start."""
    return f"""<?xml version="1.0" encoding="utf-8"?>
<AppInstaller xmlns="{NAMESPACE}" Uri={quoteattr(uri)} Version="{version}">
  <MainPackage Name={quoteattr(identity)} Publisher={quoteattr(publisher)}
      Version="{version}" ProcessorArchitecture="{arch}" Uri={quoteattr(package_uri)}/>
  <UpdateSettings>
    <OnLaunch HoursBetweenUpdateChecks="{min(hours, MOST_HOURS)}" ShowPrompt="false"
        UpdateBlocksActivation="false"/>
    <AutomaticBackgroundTask/>
  </UpdateSettings>
</AppInstaller>
"""
