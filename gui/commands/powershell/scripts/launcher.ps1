# Starts a program elevated and writes its process id to the output file, or
# the failure's message to the error file. Every input is read from a file
# named in the environment and never becomes script text: the argument file
# holds the whole command line, already quoted for the target's parser.
$outputFile = $env:QMV_ADMIN_OUTPUT_PATH
$errorFile = $env:QMV_ADMIN_ERROR_PATH
try {
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $start = @{
        FilePath = [System.IO.File]::ReadAllText($env:QMV_ADMIN_PROGRAM_FILE, $utf8)
        Verb = 'RunAs'
        PassThru = $true
        WindowStyle = 'Hidden'
        ErrorAction = 'Stop'
    }
    # Start-Process refuses an empty argument list, so none is given then.
    $argumentLine = [System.IO.File]::ReadAllText($env:QMV_ADMIN_ARGUMENTS_FILE, $utf8)
    if ($argumentLine.Length -gt 0) { $start.ArgumentList = $argumentLine }
    if (-not [string]::IsNullOrEmpty($env:QMV_ADMIN_DIRECTORY_FILE)) {
        $start.WorkingDirectory = [System.IO.File]::ReadAllText($env:QMV_ADMIN_DIRECTORY_FILE, $utf8)
    }
    $process = Start-Process @start
    Set-Content -LiteralPath $outputFile -Value $process.Id
}
catch {
    Set-Content -LiteralPath $errorFile -Value $_.Exception.Message
    exit 1
}
