# Updater of ZELK Servo Programmer EX.
#
# The program writes this script next to the downloaded package, starts it detached and quits.
# The script checks the package, waits for the program to end, replaces the installed files and
# starts the new executable. Whatever goes wrong, the old executable is started again, and
# update.log (next to the package) tells what happened.
#
# Keep this file ASCII: Windows PowerShell reads a script without a byte order mark as ANSI.

param(
    [Parameter(Mandatory = $true)][int]$ParentPid,
    [Parameter(Mandatory = $true)][string]$ZipPath,
    [Parameter(Mandatory = $true)][string]$InstallDir,
    [Parameter(Mandatory = $true)][string]$ExePath,
    [string]$ExpectedSha256 = ''
)

# Any error ends the main block below and goes to its catch.
$ErrorActionPreference = 'Stop'

$workDir = Split-Path -Parent $ZipPath
$logPath = Join-Path $workDir 'update.log'
$utf8 = New-Object System.Text.UTF8Encoding($false)

function Write-Log([string]$Message) {
    # Local time in round-trip form, e.g. 2026-01-31T09:15:02.1234567+09:00
    $line = (Get-Date).ToString('o') + ' ' + $Message + [Environment]::NewLine
    [System.IO.File]::AppendAllText($logPath, $line, $utf8)
}

# Returns once the program has ended (at once when it already has).
function Wait-Parent {
    $parent = Get-Process -Id $ParentPid -ErrorAction SilentlyContinue
    if ($parent) { $parent.WaitForExit() }
}

try {
    Write-Log 'Updater started.'

    # Nothing is installed from a package that was not verified.
    $expected = $ExpectedSha256.Trim().ToLowerInvariant()
    if ($expected -eq '') {
        throw 'No SHA-256 was given for the package; it cannot be verified.'
    }
    $actual = (Get-FileHash -LiteralPath $ZipPath -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($actual -ne $expected) {
        throw "SHA-256 mismatch. Expected=$expected Actual=$actual"
    }
    Write-Log 'SHA-256 verified.'

    # The program's files are in use until it has ended.
    Wait-Parent
    Start-Sleep -Milliseconds 500

    $stage = Join-Path $workDir 'stage'
    if (Test-Path -LiteralPath $stage) { Remove-Item -LiteralPath $stage -Recurse -Force }
    New-Item -ItemType Directory -Path $stage | Out-Null

    # The package waited in the user's temporary folder for as long as the program ran (hours,
    # perhaps), where anything could have replaced it since the check above. It is held open with
    # writers locked out, its hash is checked again on that handle, and it is extracted while the
    # handle still holds it: what is installed is what was verified.
    $held = [System.IO.File]::Open($ZipPath, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
    try {
        $again = (Get-FileHash -InputStream $held -Algorithm SHA256).Hash.ToLowerInvariant()
        if ($again -ne $expected) {
            throw "SHA-256 mismatch before extracting. Expected=$expected Actual=$again"
        }
        Write-Log 'SHA-256 verified again before extracting.'
        Expand-Archive -LiteralPath $ZipPath -DestinationPath $stage -Force
    }
    finally {
        $held.Dispose()
    }

    # Files at the archive's root, or everything inside its one top-level folder.
    $source = $stage
    $top = @(Get-ChildItem -LiteralPath $stage -Force)
    $topFiles = @($top | Where-Object { -not $_.PSIsContainer })
    $topFolders = @($top | Where-Object { $_.PSIsContainer })
    if ($topFiles.Count -eq 0 -and $topFolders.Count -eq 1) { $source = $topFolders[0].FullName }

    # Checked before anything of the installation is touched.
    $exeName = Split-Path -Leaf $ExePath
    if (-not (Test-Path -LiteralPath (Join-Path $source $exeName) -PathType Leaf)) {
        throw "The update package does not contain the expected executable: $exeName"
    }

    # All subfolders (empty ones too), 3 retries 1 s apart, nothing printed.
    $robocopy = Join-Path $env:WINDIR 'System32\robocopy.exe'
    & $robocopy $source $InstallDir /E /R:3 /W:1 /NFL /NDL /NJH /NJS /NP | Out-Null
    $code = $LASTEXITCODE
    # Codes 1 to 7 mean files were copied or extra files were found: success.
    if ($code -ge 8) { throw "robocopy failed with exit code $code" }

    Write-Log 'Application files replaced successfully.'
    Start-Process -FilePath $ExePath -WorkingDirectory $InstallDir

    Remove-Item -LiteralPath $stage -Recurse -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $ZipPath -Force -ErrorAction SilentlyContinue
    Write-Log 'Update complete.'
}
catch {
    Write-Log ('ERROR: ' + $_.Exception.Message)
    try {
        # Never a second copy beside a program that is still running: the user may have closed
        # the dialog and kept working. The old program starts again once it has ended.
        Wait-Parent
        if (Test-Path -LiteralPath $ExePath -PathType Leaf) {
            Start-Process -FilePath $ExePath -WorkingDirectory $InstallDir
        }
    }
    catch {
        Write-Log ('Could not relaunch application: ' + $_.Exception.Message)
    }
}
