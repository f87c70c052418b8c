# Writes the associated icon of the executable named in the path file to the
# result file as Base64 of a PNG image. Exit code 0 only when it was written.
$ErrorActionPreference = 'Continue'
$pathFile = $env:QMV_EXE_PATH_FILE
$resultFile = $env:QMV_RESULT_PATH
$logFile = $env:QMV_LOG_PATH
try {
    if ([string]::IsNullOrEmpty($pathFile) -or [string]::IsNullOrEmpty($resultFile)) { exit 1 }
    if (-not (Test-Path -LiteralPath $pathFile)) { exit 1 }
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $exePath = [System.IO.File]::ReadAllText($pathFile, $utf8).Trim()
    if ([string]::IsNullOrEmpty($exePath)) { exit 1 }
    if (-not (Test-Path -LiteralPath $exePath -PathType Leaf)) { exit 1 }
    Add-Type -AssemblyName System.Drawing
    $icon = [System.Drawing.Icon]::ExtractAssociatedIcon($exePath)
    if ($null -eq $icon) { exit 1 }
    $bitmap = $icon.ToBitmap()
    $stream = New-Object System.IO.MemoryStream
    $bitmap.Save($stream, [System.Drawing.Imaging.ImageFormat]::Png)
    $base64 = [System.Convert]::ToBase64String($stream.ToArray())
    [System.IO.File]::WriteAllText($resultFile, $base64, $utf8)
    $stream.Dispose()
    $bitmap.Dispose()
    $icon.Dispose()
    exit 0
}
catch {
    exit 1
}
