# Writes the display name and full path of the executable named in the path
# file to the result file, as compact JSON. Any error ends the script before
# the result file is written: the caller then answers its own fallback.
$ErrorActionPreference = 'Stop'
$pathFile = $env:QMV_EXE_PATH_FILE
$resultFile = $env:QMV_RESULT_PATH
$utf8 = New-Object System.Text.UTF8Encoding($false)
$exePath = [System.IO.File]::ReadAllText($pathFile, $utf8).Trim()
$fullPath = [System.IO.Path]::GetFullPath($exePath)
$info = [System.Diagnostics.FileVersionInfo]::GetVersionInfo($fullPath)
$name = $info.FileDescription
if ([string]::IsNullOrEmpty($name)) { $name = $info.ProductName }
if ([string]::IsNullOrEmpty($name)) { $name = [System.IO.Path]::GetFileNameWithoutExtension($fullPath) }
$escapedName = $name.Replace('\', '\\').Replace('"', '\"')
$escapedPath = $fullPath.Replace('\', '\\').Replace('"', '\"')
$json = '{"name":"' + $escapedName + '","appId":"' + $escapedPath + '"}'
[System.IO.File]::WriteAllText($resultFile, $json, $utf8)
